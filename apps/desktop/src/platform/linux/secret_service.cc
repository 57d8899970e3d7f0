/*
 * Keeps passwords as items in the default collection of the Secret Service. Each operation opens a
 * session of its own, unlocks the collection if prompting is allowed, and then searches by service
 * and account; a failed step ends the operation with its status. The calls are synchronous, so an
 * operation that prompts blocks its thread until the user answers. The one state shared between
 * calls is the replaceable backend pointer, guarded by a mutex.
 */
#include "platform/linux/secret_service.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace brennvale::platform {
namespace {

const SecretSchema* Schema() {
  // The entry with a null name ends the attribute list.
  static const SecretSchema schema = {
      "org.brennvale.Password",
      // Items of older releases carry only service and account.
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct GObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectFree>;

// Frees a call's error on every return path. GLib wants the error null on entry, so a holder that
// has been filled must not go into another call.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() { g_clear_error(&error); }
};

// Drops the list's reference to each element as well, so an item borrowed from the list is valid
// only as long as the list.
struct ListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

struct HashFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Members are destroyed in reverse order, so the collection goes before the service it came from.
struct Session {
  GRef<SecretService> service;
  GRef<SecretCollection> collection;
};

// The service with an open session and its default collection.
bool Open(Session& session) {
  // No bus address: no Secret Service (never autolaunch a bus).
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  ErrorHolder error;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr,
                                                    &error.error);
  if (!service) return false;
  session.service.reset(service);
  // The shared session-bus connection would end the process when the bus
  // goes away.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
  // Opened without flags, the service has no session yet, and secrets can only be transferred
  // through one.
  if (!secret_service_ensure_session_sync(service, nullptr, &error.error)) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                       &error.error);
  // Null without an error means that no collection has the default alias; that counts as a failure
  // to open too.
  if (!collection) return false;
  session.collection.reset(collection);
  return true;
}

// Unlocks the default collection when it is locked and prompting is allowed.
BackendStatus EnsureUnlocked(Session& session, bool may_prompt) {
  if (!secret_collection_get_locked(session.collection.get())) return BackendStatus::kOk;
  // Decided before the unlock call, because that call is what brings up the prompt.
  if (!may_prompt) return BackendStatus::kLocked;
  ErrorHolder error;
  GList* objects = g_list_append(nullptr, session.collection.get());
  GList* unlocked = nullptr;
  const gint count = secret_service_unlock_sync(session.service.get(), objects, nullptr, &unlocked, &error.error);
  // This list only borrowed the session's collection, so just its nodes are freed. The unlocked
  // list owns references to its elements and drops them.
  g_list_free(objects);
  g_list_free_full(unlocked, g_object_unref);
  if (error.error) return BackendStatus::kError;
  // No error and nothing unlocked means that the prompt was dismissed.
  return count > 0 ? BackendStatus::kOk : BackendStatus::kCancelled;
}

// The table stores the callers' string pointers without copying or freeing them, so both strings
// must outlive it.
std::unique_ptr<GHashTable, HashFree> Attributes(const std::string& service, const std::string& account) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return std::unique_ptr<GHashTable, HashFree>(table);
}

BackendStatus Search(Session& session, const std::string& service, const std::string& account, bool load,
                     std::unique_ptr<GList, ListFree>& items) {
  ErrorHolder error;
  auto attributes = Attributes(service, account);
  // Without the ALL flag a search gives one match at most. Secrets are loaded only for Lookup;
  // Store and Remove need just the items.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GList* found = secret_collection_search_sync(session.collection.get(), Schema(), attributes.get(), flags, nullptr,
                                               &error.error);
  items.reset(found);
  if (error.error) return BackendStatus::kError;
  // An empty GList is a null pointer, so kOk guarantees that items->data can be read.
  return found ? BackendStatus::kOk : BackendStatus::kNotFound;
}

class SystemBackend final : public SecretBackend {
 public:
  bool Available() override {
    Session session;
    return Open(session);
  }

  BackendStatus Lookup(const std::string& service, const std::string& account, bool may_prompt,
                       std::vector<uint8_t>& data) override {
    // Cleared first, so that a failed lookup never leaves old bytes with the caller.
    data.clear();
    Session session;
    if (!Open(session)) return BackendStatus::kError;
    if (BackendStatus status = EnsureUnlocked(session, may_prompt); status != BackendStatus::kOk) return status;
    std::unique_ptr<GList, ListFree> items;
    if (BackendStatus status = Search(session, service, account, true, items); status != BackendStatus::kOk)
      return status;
    std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(SECRET_ITEM(items->data)));
    if (!value) return BackendStatus::kError;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The bytes belong to the value and are copied before it is released. The explicit length
    // keeps zero bytes inside the data.
    data.assign(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
    return BackendStatus::kOk;
  }

  BackendStatus Store(const std::string& service, const std::string& account, std::span<const uint8_t> data,
                      bool may_prompt) override {
    Session session;
    if (!Open(session)) return BackendStatus::kError;
    if (BackendStatus status = EnsureUnlocked(session, may_prompt); status != BackendStatus::kOk) return status;
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                         "application/octet-stream"));
    std::unique_ptr<GList, ListFree> items;
    const BackendStatus found = Search(session, service, account, false, items);
    ErrorHolder error;
    // An item that exists gets new data in place and keeps its label and attributes.
    if (found == BackendStatus::kOk) {
      if (!secret_item_set_secret_sync(SECRET_ITEM(items->data), value.get(), nullptr, &error.error))
        return BackendStatus::kError;
      return BackendStatus::kOk;
    }
    // Only a clear "not found" leads to a new item; a failed search could hide an existing one.
    if (found != BackendStatus::kNotFound) return found;
    auto attributes = Attributes(service, account);
    const std::string label = service + " (" + account + ")";
    // REPLACE covers an item with the same attributes that was created since the search.
    SecretItem* item = secret_item_create_sync(session.collection.get(), Schema(), attributes.get(), label.c_str(),
                                               value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &error.error);
    if (!item) return BackendStatus::kError;
    g_object_unref(item);
    return BackendStatus::kOk;
  }

  BackendStatus Remove(const std::string& service, const std::string& account, bool may_prompt) override {
    Session session;
    if (!Open(session)) return BackendStatus::kError;
    if (BackendStatus status = EnsureUnlocked(session, may_prompt); status != BackendStatus::kOk) return status;
    std::unique_ptr<GList, ListFree> items;
    if (BackendStatus status = Search(session, service, account, false, items); status != BackendStatus::kOk)
      return status;
    // Deletes every match and stops at the first failure, so after kError some of the items may
    // already be gone.
    for (GList* entry = items.get(); entry; entry = entry->next) {
      ErrorHolder error;
      if (!secret_item_delete_sync(SECRET_ITEM(entry->data), nullptr, &error.error)) return BackendStatus::kError;
    }
    return BackendStatus::kOk;
  }
};

std::mutex g_backend_mutex;
// Not owned; null selects the system backend.
SecretBackend* g_backend = nullptr;

}  // namespace

SecretBackend& SystemSecretBackend() {
  // Never destroyed: a job that may outlive the application (the saved
  // passwords' move, waiting on the keyring) can still call it while the
  // process exits.
  static SystemBackend* const backend = new SystemBackend;
  return *backend;
}

SecretBackend& CurrentSecretBackend() {
  // The lock covers reading the pointer, not using the backend, so a replacement must outlive the
  // calls still running on it.
  std::lock_guard lock(g_backend_mutex);
  return g_backend ? *g_backend : SystemSecretBackend();
}

SecretBackend* SetSecretBackend(SecretBackend* backend) {
  std::lock_guard lock(g_backend_mutex);
  SecretBackend* previous = g_backend;
  g_backend = backend;
  return previous;
}

}  // namespace brennvale::platform
