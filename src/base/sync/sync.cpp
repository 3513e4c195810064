#include "base/sync/sync.h"
