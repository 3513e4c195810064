// Data protection for the current user: AES-256-GCM under a 32-byte key kept in the Secret
// Service (libsecret, the default collection), or, only where the session has no Secret Service
// at all, in an owner-only key file.
#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/diag/diag.h"
#include "base/privatefs/privatefs.h"
#include "platform/linux/linux.h"

namespace tav::platform::gtk {
namespace {

namespace fs = std::filesystem;

// Bus name of the Secret Service, checked by ServiceBus as owned or activatable.
constexpr const char* kSecretsName = "org.freedesktop.secrets";

// Returns the GError's message and frees the error; a null error yields a generic text.
std::string TakeMessage(GError* error) {
  std::string message = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return message;
}

// Cancels `cancellable` when the deadline passes before the object ends, so that every exchange
// with the bus and the Secret Service is bounded.
class Deadline {
 public:
  // The watcher thread waits until done_ is set or timeout_ms passes, and only on timeout cancels,
  // so any call still using Get() fails as cancelled; e.g. with 5000 ms a call that hangs is
  // cancelled after 5 s.
  explicit Deadline(int timeout_ms) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, timeout_ms] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!done_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  // done_ is set under the lock before notifying so the waiter's predicate sees it and exits
  // without cancelling; the join comes before the unref because the thread uses cancellable_.
  ~Deadline() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // The cancellable stays owned by the Deadline and must not be used after the object ends.
  GCancellable* Get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

// Owns one reference of a GObject.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Adopts a reference the caller already holds; it adds none.
  explicit Ref(T* p) : p_(p) {}
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // Releases the current reference and takes over the one held by other.
  Ref& operator=(Ref&& other) noexcept {
    Reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  T* Get() const { return p_; }
  // Drops the held reference, if any, and adopts p without adding a reference.
  void Reset(T* p) {
    if (p_) g_object_unref(p_);
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

// A connection to the session bus, closed when the object ends.
class Bus {
 public:
  // Takes over the caller's reference; a null connection makes the destructor do nothing.
  explicit Bus(GDBusConnection* c) : c_(c) {}
  // Closing before the unref ends the connection now even if other references remain.
  ~Bus() {
    if (c_) {
      g_dbus_connection_close_sync(c_, nullptr, nullptr);
      g_object_unref(c_);
    }
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  GDBusConnection* Get() const { return c_; }

 private:
  GDBusConnection* c_;
};

// The session bus address: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in
// $XDG_RUNTIME_DIR; "" when the session has no bus. No bus is started on demand.
std::string SessionBusAddress() {
  // An empty variable counts as unset.
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env != nullptr && *env != '\0') return env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute runtime directory is used.
  if (runtime == nullptr || runtime[0] != '/') return "";
  const fs::path socket = fs::path(runtime) / "bus";
  struct stat st {};
  // The path must exist and be a socket; anything else means the session has no bus.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  return "unix:path=" + socket.string();
}

class UserDataProtection final : public DataProtection {
 public:
  // The schema matches items by one string attribute, "service", whose value is options_.service.
  explicit UserDataProtection(DataProtectionOptions options) : options_(std::move(options)) {
    schema_ = secret_schema_new(options_.schema.c_str(), SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                nullptr);
  }
  ~UserDataProtection() override { secret_schema_unref(schema_); }

  // Key lookup, and creation when the mode allows it, runs under the lock, so two calls on one
  // object cannot both create a key.
  Result<std::string> Protect(std::string_view data, std::string_view description, KeyCreation creation) override {
    std::lock_guard<std::mutex> g(mu_);
    Result<std::string> key = Key(creation);
    if (!key.ok()) return key.error();
    return crypto::AesGcmSeal(*key, data, description);
  }

  // Never creates a key: with none stored, this fails instead of making a key that could not open
  // earlier data.
  Result<std::string> Unprotect(std::string_view sealed, std::string_view description) override {
    std::lock_guard<std::mutex> g(mu_);
    Result<std::string> key = Key(KeyCreation::kExistingOnly);
    if (!key.ok()) return key.error();
    return crypto::AesGcmOpen(*key, sealed, description);
  }

  // Deletes keyring items only when a Secret Service exists, and the key files in every case, so a
  // key file left from a session without one is removed too; all failures are joined into one
  // error.
  Error DeleteKey() override {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Error> errors;
    Deadline deadline(options_.timeout_ms);
    auto bus = ServiceBus(deadline);
    if (!bus.ok()) {
      errors.push_back(bus.error());
    } else if (*bus) {
      errors.push_back(DeleteKeyringItems(deadline));
    }
    errors.push_back(RemoveKeyFiles());
    return Join(std::move(errors));
  }

 private:
  // A connection to the session bus when the Secret Service is there (owned or activatable);
  // none when the session has no Secret Service (no bus, or nobody offers the name).
  Result<std::unique_ptr<Bus>> ServiceBus(const Deadline& deadline) {
    // No address means no bus: an empty result, so Key falls back to the key file.
    const std::string address = SessionBusAddress();
    if (address.empty()) return std::unique_ptr<Bus>();
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, deadline.Get(), &error);
    // Only NOT_FOUND and CONNECTION_REFUSED count as no bus; any other failure, including a cancel
    // by the deadline, is returned as an error, so Key stops instead of switching to the key file.
    if (c == nullptr) {
      // Nothing listens at the address: the session has no bus.
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
          g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) {
        g_error_free(error);
        return std::unique_ptr<Bus>();
      }
      return Errorf("connect to the session bus: %s", TakeMessage(error));
    }
    // The Bus wrapper takes the connection now, so every return below closes it.
    auto bus = std::make_unique<Bus>(c);
    GVariant* owned =
        g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, options_.timeout_ms, deadline.Get(), &error);
    if (owned == nullptr) return Errorf("ask the session bus for the Secret Service: %s", TakeMessage(error));
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    // A current owner is enough; otherwise the name may still be started on demand, which the list
    // of activatable names shows.
    if (has_owner) return bus;
    GVariant* names = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, options_.timeout_ms, deadline.Get(), &error);
    if (names == nullptr) return Errorf("ask the session bus for the Secret Service: %s", TakeMessage(error));
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    bool activatable = false;
    g_variant_get(names, "(as)", &iter);
    // "&s" borrows each string from the variant, so name is valid only inside the loop.
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (std::strcmp(name, kSecretsName) == 0) activatable = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    if (activatable) return bus;
    // Neither owned nor activatable: the session has no Secret Service and the key file is used.
    return std::unique_ptr<Bus>();
  }

  // Chooses the store: the Secret Service when ServiceBus returns a connection, the key file when
  // it returns none; a ServiceBus error ends here without falling back. One Deadline bounds the
  // whole lookup.
  Result<std::string> Key(KeyCreation creation) {
    Deadline deadline(options_.timeout_ms);
    auto bus = ServiceBus(deadline);
    if (!bus.ok()) return Errorf("Secret Service: %w", bus.error());
    if (*bus) {
      auto key = KeyringKey(creation, deadline);
      if (!key.ok()) return Errorf("Secret Service: %w", key.error());
      return key;
    }
    return FileKey(creation);
  }

  // The service on `bus` with an open session for secrets, and its default collection, which
  // must be unlocked.
  struct Keyring {
    Ref<SecretService> service;
    Ref<SecretCollection> collection;
  };
  // Fills out step by step; on an error the partly filled Keyring releases what it already holds
  // when it ends.
  Error OpenKeyring(const Deadline& deadline, Keyring* out) {
    GError* error = nullptr;
    // libsecret reaches the Secret Service on the session bus of the environment, the bus that
    // SessionBusAddress() names (ServiceBus found the service there).
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, deadline.Get(), &error);
    if (service == nullptr) return Errorf("open: %s", TakeMessage(error));
    // A session bus that goes away must not end the process.
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
    out->service.Reset(service);
    // Per-call timeouts on the proxies, in addition to the overall deadline.
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service), options_.timeout_ms);
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, deadline.Get(), &error);
    // A null collection without an error means the default alias is not set.
    if (collection == nullptr) {
      if (error != nullptr) return Errorf("read the default collection: %s", TakeMessage(error));
      return Error::New("there is no default collection");
    }
    out->collection.Reset(collection);
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(collection), options_.timeout_ms);
    // A locked collection is never unlocked here (that would ask the user); the simple lookup
    // would report its items as absent and a new key would replace the real one.
    if (secret_collection_get_locked(collection)) return Error::New("the default collection is locked");
    return Error();
  }

  // The items of this key in the collection, oldest first.
  Result<std::vector<SecretItem*>> FindItems(SecretCollection* collection, const Deadline& deadline) {
    // Searches for every item that carries this service's attribute.
    GHashTable* attributes = secret_attributes_build(schema_, "service", options_.service.c_str(), nullptr);
    GError* error = nullptr;
    GList* found =
        secret_collection_search_sync(collection, schema_, attributes, SECRET_SEARCH_ALL, deadline.Get(), &error);
    g_hash_table_unref(attributes);
    // On failure the list is freed with its items; on success the items move into the vector
    // without a release, and the caller owns one reference to each.
    if (error != nullptr) {
      g_list_free_full(found, g_object_unref);
      return Errorf("search the key: %s", TakeMessage(error));
    }
    std::vector<SecretItem*> items;
    for (GList* l = found; l != nullptr; l = l->next) items.push_back(static_cast<SecretItem*>(l->data));
    g_list_free(found);
    // Oldest first, so with duplicates every lookup picks the same item; the stable sort keeps
    // search order among items with equal creation times.
    std::stable_sort(items.begin(), items.end(), [](SecretItem* a, SecretItem* b) {
      return secret_item_get_created(a) < secret_item_get_created(b);
    });
    return items;
  }

  Result<std::string> KeyringKey(KeyCreation creation, const Deadline& deadline) {
    Keyring keyring;
    if (Error e = OpenKeyring(deadline, &keyring)) return e;
    auto items = FindItems(keyring.collection.Get(), deadline);
    if (!items.ok()) return items.error();
    std::vector<Ref<SecretItem>> owned;
    // Wrapping each item releases every reference on return, including the items not read.
    for (SecretItem* item : *items) owned.emplace_back(item);
    if (!owned.empty()) return ItemKey(owned.front().Get(), deadline);
    // Any mode other than kCreateIfMissing fails when nothing is stored.
    if (creation != KeyCreation::kCreateIfMissing) return Error::New("no key stored");

    // The key is stored as Base64 text; e.g. 32 random bytes become a 44-character string, which
    // ItemKey decodes back.
    auto key = crypto::RandomBytes(crypto::kAesKeySize);
    if (!key.ok()) return key.error();
    const std::string text = crypto::Base64Encode(*key);
    SecretValue* value = secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
    GHashTable* attributes = secret_attributes_build(schema_, "service", options_.service.c_str(), nullptr);
    GError* error = nullptr;
    SecretItem* item = secret_item_create_sync(keyring.collection.Get(), schema_, attributes, options_.label.c_str(),
                                               value, SECRET_ITEM_CREATE_NONE, deadline.Get(), &error);
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    if (item == nullptr) return Errorf("store a new key: %s", TakeMessage(error));
    // The new item's reference is released; the raw key is returned directly without being read
    // back.
    g_object_unref(item);
    return key;
  }

  // The stored secret must decode to exactly kAesKeySize bytes; anything else is reported as
  // damaged rather than used.
  Result<std::string> ItemKey(SecretItem* item, const Deadline& deadline) {
    if (secret_item_get_locked(item)) return Error::New("the key's item is locked");
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, deadline.Get(), &error)) {
      return Errorf("read the key: %s", TakeMessage(error));
    }
    // The value returned here carries its own reference, released after decoding.
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return Error::New("read the key: the item has no secret");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    auto key = crypto::Base64Decode(std::string_view(bytes, length));
    secret_value_unref(value);
    if (!key.ok() || key->size() != crypto::kAesKeySize) return Error::New("the stored key is damaged");
    return key;
  }

  // Deletes every matching item, not only the oldest, and carries on after a failed delete so each
  // failure is reported.
  Error DeleteKeyringItems(const Deadline& deadline) {
    Keyring keyring;
    if (Error e = OpenKeyring(deadline, &keyring)) return Errorf("Secret Service: %w", e);
    auto items = FindItems(keyring.collection.Get(), deadline);
    if (!items.ok()) return Errorf("Secret Service: %w", items.error());
    std::vector<Ref<SecretItem>> owned;
    for (SecretItem* item : *items) owned.emplace_back(item);
    std::vector<Error> errors;
    for (const auto& item : owned) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(item.Get(), deadline.Get(), &error)) {
        errors.push_back(Errorf("Secret Service: delete the key: %s", TakeMessage(error)));
      }
    }
    return Join(std::move(errors));
  }

  // ---- Key file (only without a Secret Service) ----

  void Announce() {
    // Prints the notice at most once per object, after the first successful key file read.
    if (announced_) return;
    announced_ = true;
    diag::Line("SECURE STORE", Sprintf("no Secret Service in this session: the key of the protected data is the "
                                       "owner-only file %s; whoever can read this account's files can read the key",
                                       options_.key_file));
  }

  // A missing file is the only failure that may lead to creation, and only with kCreateIfMissing;
  // a refused or unreadable file is returned as is and never overwritten. After creating, the key
  // is read back by name, which yields the other writer's key when that one came first.
  Result<std::string> FileKey(KeyCreation creation) {
    auto key = ReadKeyFile();
    if (key.ok()) {
      Announce();
      return key;
    }
    if (!key.error().Is(ErrNoKeyFile()) || creation != KeyCreation::kCreateIfMissing) return key.error();
    if (Error e = CreateKeyFile()) return e;
    auto created = ReadKeyFile();
    if (created.ok()) Announce();
    return created;
  }

  // One shared error value, so the missing-file case is still recognised with Is after %w wraps
  // it.
  static const Error& ErrNoKeyFile() {
    static const Error kErr = Error::New("no key file");
    return kErr;
  }

  Error Refuse(const std::string& why) const { return Errorf("refusing key file %q: %s", options_.key_file, why); }

  // The key file's 32 bytes, accepted only from the user's own regular owner-only file.
  Result<std::string> ReadKeyFile() const {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO from blocking
    // the open before the type check.
    const int fd = ::open(options_.key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return Errorf("%w %q", ErrNoKeyFile(), options_.key_file);
      if (err == ELOOP) return Refuse("it is a symbolic link");
      return Errorf("open key file %q: %s", options_.key_file, std::strerror(err));
    }
    struct stat st {};
    // One byte larger than a key, so a longer file shows as got == 33 instead of passing as a
    // 32-byte prefix.
    std::string key(crypto::kAesKeySize + 1, '\0');
    Error problem;
    if (::fstat(fd, &st) != 0) {
      problem = Errorf("stat key file %q: %s", options_.key_file, std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
      problem = Refuse("it is not a regular file");
    } else if (st.st_uid != ::geteuid()) {
      problem = Refuse("another user owns it");
    } else if ((st.st_mode & 077) != 0) {
      problem = Refuse("group or others have access");
    } else if (st.st_nlink != 1) {
      problem = Refuse("it has further names (hard links)");
    } else {
      std::size_t got = 0;
      // Reads until the buffer is full or the file ends, retrying on EINTR and summing short
      // reads.
      while (got < key.size()) {
        const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          problem = Errorf("read key file %q: %s", options_.key_file, std::strerror(errno));
          break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      // Exactly 32 bytes are required: a file of 31 bytes, or one with a 33rd byte, is refused.
      if (!problem && got != crypto::kAesKeySize) problem = Refuse("it does not hold a 32-byte key");
    }
    ::close(fd);
    if (problem) return problem;
    // Drops the spare byte used only to detect a longer file.
    key.resize(crypto::kAesKeySize);
    return key;
  }

  // Writes a new key to a temporary file and links it to the key file's name, which fails when
  // that name exists: an existing key is never replaced, and the name never shows a partial key.
  Error CreateKeyFile() const {
    // The parent directory is made private before anything is written into it.
    const fs::path file(options_.key_file);
    if (Error e = privatefs::EnsurePrivateDir(file.parent_path())) return Errorf("create key file: %w", e);
    auto key = crypto::RandomBytes(crypto::kAesKeySize);
    if (!key.ok()) return Errorf("create key file: %w", key.error());
    auto suffix = crypto::RandomBytes(8);
    if (!suffix.ok()) return Errorf("create key file: %w", suffix.error());
    // The random suffix keeps concurrent creators apart; e.g. key file k gives .k-<16 hex
    // digits>.tmp, which RemoveKeyFiles finds by prefix and suffix.
    const fs::path temp =
        file.parent_path() / ("." + file.filename().string() + "-" + crypto::HexEncode(*suffix) + ".tmp");
    // O_EXCL and O_NOFOLLOW refuse any existing entry at the temporary name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("create key file %q: %s", temp.string(), std::strerror(errno));
    Error err;
    std::size_t done = 0;
    // fchmod sets 0600 regardless of the umask applied at creation.
    if (::fchmod(fd, 0600) != 0) err = Errorf("create key file: chmod: %s", std::strerror(errno));
    while (!err && done < key->size()) {
      const ssize_t n = ::write(fd, key->data() + done, key->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = Errorf("create key file: write: %s", std::strerror(errno));
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    // The bytes reach the disk before the name is linked, so the key file name never points at
    // unsynced data.
    if (!err && ::fsync(fd) != 0) err = Errorf("create key file: flush: %s", std::strerror(errno));
    if (::close(fd) != 0 && !err) err = Errorf("create key file: close: %s", std::strerror(errno));
    // An existing name is another writer's key that came first: that one stays the key.
    if (!err && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
      err = Errorf("create key file %q: %s", options_.key_file, std::strerror(errno));
    }
    ::unlink(temp.c_str());
    // The temporary name was removed whether or not the link succeeded; on success the parent
    // directory is synced so the new name lasts, and a failure of that sync is not reported.
    if (!err) {
      const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
    }
    return err;
  }

  // The key file and temporary files of an interrupted creation.
  Error RemoveKeyFiles() const {
    // A missing file is not an error; each other failure is collected and the work goes on.
    std::vector<Error> errors;
    const fs::path file(options_.key_file);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      errors.push_back(Errorf("remove key file %q: %s", options_.key_file, std::strerror(errno)));
    }
    const std::string prefix = "." + file.filename().string() + "-";
    std::error_code ec;
    // A directory that cannot be listed ends the scan without adding an error.
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Only names of the form .<key file name>-...tmp are removed.
      if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
      if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
        errors.push_back(Errorf("remove %q: %s", it->path().string(), std::strerror(errno)));
      }
    }
    return Join(std::move(errors));
  }

  const DataProtectionOptions options_;
  // Created in the constructor and released in the destructor.
  SecretSchema* schema_ = nullptr;
  // Held by each public method for its whole run, so lookup, creation and deletion never
  // interleave within one object.
  std::mutex mu_;
  // Read and written only under mu_, since Announce runs only inside the public methods.
  bool announced_ = false;
};

}  // namespace

// Returns the implementation behind the DataProtection interface.
std::unique_ptr<DataProtection> NewUserDataProtection(DataProtectionOptions options) {
  return std::make_unique<UserDataProtection>(std::move(options));
}

}  // namespace tav::platform::gtk
