#include "services/system_keychain_credential_operations.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>

namespace qel::services {

namespace {

using Outcome = SystemKeychainCredentialOperations::Outcome;

const SecretSchema* credentialSchema() {
  static const SecretSchema schema = {
      "com.qel.credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string textOf(const KeychainDictionary& dictionary, std::string_view key) {
  const auto it = dictionary.find(key);
  if (it == dictionary.end()) return {};
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return {};
}

// No service on the bus, or no such collection: the keychain itself is missing.
Outcome failure(GError* error) {
  Outcome outcome;
  const bool noKeychain = error->domain == G_DBUS_ERROR ||
                          (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT);
  outcome.status = noKeychain ? kKeychainInvalidKeychain : kKeychainOperationFailed;
  outcome.message = error->message != nullptr ? error->message : "Secret Service failure";
  g_error_free(error);
  return outcome;
}

struct BoundedCall {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Outcome> outcome;  // guarded by mutex
  GCancellable* cancellable = g_cancellable_new();
  ~BoundedCall() { g_object_unref(cancellable); }
};

// Runs `work` on a thread of its own and waits at most `timeout`. A call
// that overruns is cancelled and left to end by itself; its late outcome is
// dropped with the shared state.
Outcome runBounded(std::chrono::milliseconds timeout, std::function<Outcome(GCancellable*)> work) {
  auto call = std::make_shared<BoundedCall>();
  std::thread([call, work = std::move(work)] {
    Outcome outcome = work(call->cancellable);
    {
      const std::lock_guard lock(call->mutex);
      call->outcome = std::move(outcome);
    }
    call->finished.notify_all();
  }).detach();
  std::unique_lock lock(call->mutex);
  if (call->finished.wait_for(lock, timeout, [&] { return call->outcome.has_value(); })) return *call->outcome;
  g_cancellable_cancel(call->cancellable);
  return Outcome{kKeychainOperationFailed, std::nullopt, "The Secret Service did not answer in time."};
}

Outcome lookup(const std::string& service, const std::string& account, GCancellable* cancellable) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(credentialSchema(), cancellable, &error, "service", service.c_str(),
                                              "account", account.c_str(), nullptr);
  if (error != nullptr) return failure(error);
  if (secret == nullptr) return Outcome{kKeychainItemNotFound, std::nullopt, std::nullopt};
  Outcome outcome{kKeychainSuccess, std::string(secret), std::nullopt};
  secret_password_free(secret);
  return outcome;
}

Outcome store(const std::string& collection, const std::string& service, const std::string& account,
              const std::string& secret, GCancellable* cancellable) {
  GError* error = nullptr;
  const std::string label = service + " (" + account + ")";
  const gboolean stored =
      secret_password_store_sync(credentialSchema(), collection.c_str(), label.c_str(), secret.c_str(), cancellable,
                                 &error, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (error != nullptr) return failure(error);
  if (!stored) return Outcome{kKeychainOperationFailed, std::nullopt, "The Secret Service refused the item."};
  return Outcome{};
}

std::optional<std::string> secretText(const KeychainDictionary& attributes) {
  const auto it = attributes.find(keychain_key::valueData);
  if (it == attributes.end()) return std::nullopt;
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&it->second);
  if (bytes == nullptr || bytes->empty()) return std::nullopt;
  // The Secret Service keeps texts; a NUL inside would cut the secret short.
  if (std::find(bytes->begin(), bytes->end(), std::uint8_t{0}) != bytes->end()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

SystemKeychainCredentialOperations::SystemKeychainCredentialOperations(std::string collectionAlias,
                                                                       std::chrono::milliseconds timeout)
    : collectionAlias_(std::move(collectionAlias)), timeout_(timeout) {}

KeychainStatus SystemKeychainCredentialOperations::keep(const Outcome& outcome) {
  if (outcome.status != kKeychainSuccess && outcome.message) {
    const std::lock_guard lock(mutex_);
    lastFailure_ = outcome.message;
  }
  return outcome.status;
}

std::pair<KeychainStatus, std::optional<KeychainValue>> SystemKeychainCredentialOperations::copyMatching(
    const KeychainDictionary& query) {
  const auto outcome = runBounded(timeout_, [service = textOf(query, keychain_key::service),
                                             account = textOf(query, keychain_key::account)](GCancellable* c) {
    return lookup(service, account, c);
  });
  const KeychainStatus status = keep(outcome);
  if (status != kKeychainSuccess || !outcome.secret) return {status, std::nullopt};
  return {status, KeychainValue(std::vector<std::uint8_t>(outcome.secret->begin(), outcome.secret->end()))};
}

KeychainStatus SystemKeychainCredentialOperations::update(const KeychainDictionary& query,
                                                          const KeychainDictionary& attributes) {
  const auto secret = secretText(attributes);
  if (!secret) return keep(Outcome{kKeychainOperationFailed, std::nullopt, "The credential cannot be stored."});
  std::string collection = textOf(query, keychain_key::useKeychain);
  if (collection.empty()) collection = collectionAlias_;
  return keep(runBounded(timeout_, [collection, service = textOf(query, keychain_key::service),
                                    account = textOf(query, keychain_key::account),
                                    secret = *secret](GCancellable* c) {
    const Outcome existing = lookup(service, account, c);
    if (existing.status != kKeychainSuccess) return Outcome{existing.status, std::nullopt, existing.message};
    // Storing under the same attributes replaces the item's secret.
    return store(collection, service, account, secret, c);
  }));
}

KeychainStatus SystemKeychainCredentialOperations::add(const KeychainDictionary& attributes) {
  const auto secret = secretText(attributes);
  if (!secret) return keep(Outcome{kKeychainOperationFailed, std::nullopt, "The credential cannot be stored."});
  std::string collection = textOf(attributes, keychain_key::useKeychain);
  if (collection.empty()) collection = collectionAlias_;
  return keep(runBounded(timeout_, [collection, service = textOf(attributes, keychain_key::service),
                                    account = textOf(attributes, keychain_key::account),
                                    secret = *secret](GCancellable* c) {
    return store(collection, service, account, secret, c);
  }));
}

KeychainStatus SystemKeychainCredentialOperations::remove(const KeychainDictionary& query) {
  return keep(runBounded(timeout_, [service = textOf(query, keychain_key::service),
                                    account = textOf(query, keychain_key::account)](GCancellable* c) {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(credentialSchema(), c, &error, "service", service.c_str(),
                                                        "account", account.c_str(), nullptr);
    if (error != nullptr) return failure(error);
    return removed ? Outcome{} : Outcome{kKeychainItemNotFound, std::nullopt, std::nullopt};
  }));
}

std::pair<KeychainStatus, std::optional<std::string>> SystemKeychainCredentialOperations::copyDefaultKeychain() {
  auto outcome = runBounded(timeout_, [alias = collectionAlias_](GCancellable* c) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, c, &error);
    if (error != nullptr) return failure(error);
    SecretCollection* collection = secret_collection_for_alias_sync(service, alias.c_str(), SECRET_COLLECTION_NONE, c, &error);
    g_object_unref(service);
    if (error != nullptr) return failure(error);
    if (collection == nullptr) {
      return Outcome{kKeychainInvalidKeychain, std::nullopt, "The Secret Service has no such collection."};
    }
    Outcome found{kKeychainSuccess, std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection))), std::nullopt};
    g_object_unref(collection);
    return found;
  });
  const KeychainStatus status = keep(outcome);
  if (status != kKeychainSuccess) return {status, std::nullopt};
  return {status, std::move(outcome.secret)};
}

std::optional<std::string> SystemKeychainCredentialOperations::errorMessage(KeychainStatus status) {
  switch (status) {
    case kKeychainSuccess:
      return std::nullopt;
    case kKeychainItemNotFound:
      return "No such item in the Secret Service.";
    case kKeychainInvalidKeychain:
      return "No Secret Service or default collection is available.";
    case kKeychainOperationFailed: {
      const std::lock_guard lock(mutex_);
      return lastFailure_;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace qel::services
