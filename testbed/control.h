// The loopback JSON control endpoint: a thin layer over the public World API (see README).
#pragma once

#include "testbed/core/timefmt.h"
#include "testbed/testbed.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tav::testbed {

// Answers one control request. Relative times ("+60s") count from the portal's current time.
void ServeControl(World& world, const core::ViennaText& vienna, const httplib::Request& req, httplib::Response& res);

}  // namespace tav::testbed
