// Protection of the stored API keys: AES-256-GCM under a 32-byte per-user
// key, kept in the secret service where one answers, else in a private file.
// Blob: kelvo-protected:v1:<backend>:<base64(nonce | ciphertext | tag)>, the
// prefix authenticated too, so a blob cannot be moved to the other backend.
#include <fcntl.h>
#include <glib.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/session/session.h"

namespace kelvo::platform::linux_backend {
namespace {
using Key = std::array<std::uint8_t, 32>;
constexpr std::size_t kNonce = 12, kTag = 16;
constexpr const char* kPrefix = "kelvo-protected:v1:";
constexpr const char* kServiceBackend = "secret-service";
constexpr const char* kFileBackend = "file";
constexpr auto kServiceTimeout = std::chrono::seconds(3);

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.kelvo.app.ProtectionKey",
      SECRET_SCHEMA_NONE,
      {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Runs fn with a cancellable that is cancelled when it takes too long: a bus
// that accepts calls but has no secret service behind it must not hang us.
template <class Fn>
auto with_timeout(Fn fn) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kServiceTimeout, [&] { return finished; })) g_cancellable_cancel(cancel);
  });
  auto result = fn(cancel);
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_one();
  timer.join();
  g_object_unref(cancel);
  return result;
}

std::string b64_encode(const std::uint8_t* data, std::size_t n) {
  gchar* s = g_base64_encode(data, n);
  std::string out(s);
  g_free(s);
  return out;
}

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = g_ascii_isalnum(c) || c == '+' || c == '/' || (c == '=' && i + 2 >= text.size());
    if (!ok) return std::nullopt;
  }
  std::string copy(text);
  gsize len = 0;
  guchar* bytes = g_base64_decode(copy.c_str(), &len);
  std::vector<std::uint8_t> out(bytes, bytes + len);
  g_free(bytes);
  return out;
}

std::optional<Key> key_from_b64(const char* text) {
  auto bytes = b64_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<Key> random_key() {
  Key key;
  if (RAND_bytes(key.data(), int(key.size())) != 1) return std::nullopt;
  return key;
}

class ProtectedStore : public SecretStore {
 public:
  explicit ProtectedStore(std::string app_id) : app_id_(std::move(app_id)) {}

  Result<std::string> protect(std::string_view plain) override {
    std::lock_guard lock(mu_);
    std::string backend;
    auto key = key_for_protect(backend);
    if (!key) return Result<std::string>::fail(key.error());
    std::string header = std::string(kPrefix) + backend + ":";
    std::vector<std::uint8_t> out(kNonce + plain.size() + kTag);
    if (RAND_bytes(out.data(), int(kNonce)) != 1)
      return Result<std::string>::fail("no random bytes for the nonce");
    if (!crypt(true, key.value(), header, out.data(),
               reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
               out.data() + kNonce, out.data() + kNonce + plain.size()))
      return Result<std::string>::fail("encryption failed");
    return header + b64_encode(out.data(), out.size());
  }

  Result<std::string> unprotect(std::string_view blob) override {
    std::lock_guard lock(mu_);
    auto bad = [] { return Result<std::string>::fail("not a protected text"); };
    std::string_view prefix = kPrefix;
    if (blob.substr(0, prefix.size()) != prefix) return bad();
    auto colon = blob.find(':', prefix.size());
    if (colon == std::string_view::npos) return bad();
    std::string backend(blob.substr(prefix.size(), colon - prefix.size()));
    auto bytes = b64_decode(blob.substr(colon + 1));
    if (!bytes || bytes->size() < kNonce + kTag) return bad();
    auto key = existing_key(backend);
    if (!key) return Result<std::string>::fail(key.error());
    std::size_t n = bytes->size() - kNonce - kTag;
    std::string plain(n, '\0');
    std::string header(blob.substr(0, colon + 1));
    if (!crypt(false, key.value(), header, bytes->data(), bytes->data() + kNonce, n,
               reinterpret_cast<std::uint8_t*>(plain.data()), bytes->data() + kNonce + n))
      return Result<std::string>::fail("the protected text does not match its key");
    return plain;
  }

 private:
  // AES-256-GCM; on decryption `tag` is read, on encryption written.
  static bool crypt(bool encrypt, const Key& key, const std::string& aad, const std::uint8_t* nonce,
                    const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonce), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, encrypt) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &len,
                               reinterpret_cast<const unsigned char*>(aad.data()),
                               int(aad.size())) == 1 &&
              (n == 0 || EVP_CipherUpdate(ctx, out, &len, in, int(n)) == 1);
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTag), tag) == 1;
    if (ok) ok = EVP_CipherFinal_ex(ctx, out + n, &len) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTag), tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }

  // What the secret service holds for Kelvo.
  enum class Service { Key, NoKey, Locked, Damaged, Gone };
  struct ServiceAnswer {
    Service state;
    Key key{};
  };

  // New keys go to the secret service when it gives ours (or takes a new
  // one), else to the file: a locked or missing service never stops the
  // user from storing a key, and what it holds is left as it is.
  Result<Key> key_for_protect(std::string& backend) {
    auto answer = service_key(true);
    if (answer.state == Service::Key) {
      backend = kServiceBackend;
      return answer.key;
    }
    backend = kFileBackend;
    return file_key(true);
  }

  Result<Key> existing_key(const std::string& backend) {
    if (backend == kFileBackend) return file_key(false);
    if (backend != kServiceBackend) return Result<Key>::fail("unknown protection backend: " + backend);
    auto answer = service_key(false);
    switch (answer.state) {
      case Service::Key: return answer.key;
      case Service::Locked: return Result<Key>::fail("the keyring that holds the key of this text is locked");
      case Service::Gone:
        return Result<Key>::fail("no secret service answers, and the key of this text is kept in one");
      case Service::Damaged: return Result<Key>::fail("the secret service holds a damaged key for this text");
      case Service::NoKey: break;
    }
    return Result<Key>::fail("the secret service holds no key for this text");
  }

  // Our key in the secret service; created there on first use when `create`.
  // A service that failed to answer is not asked again (it may hang each
  // time); a locked one is, so unlocking it is enough.
  ServiceAnswer service_key(bool create) {
    if (service_key_) return {Service::Key, *service_key_};
    if (service_down_) return {Service::Gone};
    ServiceAnswer answer = ask_service();
    if (answer.state == Service::Gone) service_down_ = true;
    if (answer.state == Service::NoKey && create) {
      if (auto key = create_service_key()) answer = {Service::Key, *key};
    }
    if (answer.state == Service::Key) service_key_ = answer.key;
    return answer;
  }

  GHashTable* key_attributes() const {
    return secret_attributes_build(key_schema(), "app", app_id_.c_str(), nullptr);
  }

  // Searches without unlocking: Kelvo never brings up the keyring's password
  // prompt (it could not wait for the user), and a locked item is told apart
  // from none, so it is never replaced by a new key.
  ServiceAnswer ask_service() {
    return with_timeout([&](GCancellable* cancel) -> ServiceAnswer {
      GError* error = nullptr;
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &error);
      if (!service) {
        if (error) g_error_free(error);
        return {Service::Gone};
      }
      GHashTable* attributes = key_attributes();
      GList* items = secret_service_search_sync(
          service, key_schema(), attributes,
          SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancel, &error);
      g_hash_table_unref(attributes);
      g_object_unref(service);
      if (error) {
        g_error_free(error);
        return {Service::Gone};
      }
      ServiceAnswer answer{Service::NoKey};
      bool locked = false, damaged = false;
      for (GList* it = items; it; it = it->next) {
        auto* item = SECRET_ITEM(it->data);
        if (secret_item_get_locked(item)) {
          locked = true;
          continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        const gchar* text = value ? secret_value_get_text(value) : nullptr;
        auto key = text ? key_from_b64(text) : std::nullopt;
        if (value) secret_value_unref(value);
        if (!key) damaged = true;
        else if (answer.state != Service::Key) answer = {Service::Key, *key};
      }
      g_list_free_full(items, g_object_unref);
      if (answer.state == Service::Key) return answer;
      return {locked ? Service::Locked : damaged ? Service::Damaged : Service::NoKey};
    });
  }

  // A new key in the default keyring, only when that one is open: creating
  // or unlocking a keyring would take a password prompt.
  std::optional<Key> create_service_key() {
    auto key = random_key();
    if (!key) return std::nullopt;
    std::string text = b64_encode(key->data(), key->size());
    bool stored = with_timeout([&](GCancellable* cancel) {
      GError* error = nullptr;
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &error);
      SecretCollection* collection =
          service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                     SECRET_COLLECTION_NONE, cancel, &error)
                  : nullptr;
      bool ok = false;
      if (collection && !secret_collection_get_locked(collection)) {
        GHashTable* attributes = key_attributes();
        SecretValue* value = secret_value_new(text.c_str(), -1, "text/plain");
        SecretItem* item =
            secret_item_create_sync(collection, key_schema(), attributes, "Kelvo key protection",
                                    value, SECRET_ITEM_CREATE_NONE, cancel, &error);
        ok = item != nullptr;
        if (item) g_object_unref(item);
        secret_value_unref(value);
        g_hash_table_unref(attributes);
      }
      if (error) g_error_free(error);
      if (collection) g_object_unref(collection);
      if (service) g_object_unref(service);
      return ok;
    });
    if (!stored) return std::nullopt;
    return key;
  }

  Result<Key> file_key(bool create) {
    if (file_key_) return *file_key_;
    std::string app_dir = data_directory(app_id_);
    std::string dir = app_dir + "/secrets";
    std::string path = dir + "/protection.key";
    auto fail = [&](const std::string& what) {
      return Result<Key>::fail(what + " " + path + ": " + std::strerror(errno));
    };
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && create) {
      // The parent folders may be shared; only ours are closed to others.
      for (const std::string& folder : {app_dir, dir})
        if (Status made = make_private_folder(folder); !made) return Result<Key>::fail(made.error());
      auto key = random_key();
      if (!key) return Result<Key>::fail("no random bytes for the key");
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        bool ok = write(fd, key->data(), key->size()) == ssize_t(key->size()) && fsync(fd) == 0;
        close(fd);
        if (!ok) {
          unlink(path.c_str());
          return fail("cannot write");
        }
        return *(file_key_ = *key);
      }
      if (errno != EEXIST) return fail("cannot create");
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // another process won
    }
    if (fd < 0) return fail("cannot open");
    // A key that others could read or swap protects nothing: refused, never replaced.
    struct stat st{};
    if (fstat(fd, &st) != 0) {
      close(fd);
      return fail("cannot read");
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      close(fd);
      return Result<Key>::fail("the key file " + path +
                               " can be read or changed by other users, so it is not used");
    }
    Key key;
    ssize_t n = read(fd, key.data(), key.size());
    char extra;
    bool exact = n == ssize_t(key.size()) && read(fd, &extra, 1) == 0;
    close(fd);
    if (!exact) return Result<Key>::fail("the key file " + path + " is damaged");
    return *(file_key_ = key);
  }

  std::string app_id_;
  std::mutex mu_;
  std::optional<Key> service_key_, file_key_;
  bool service_down_ = false;
};
}  // namespace

std::unique_ptr<SecretStore> create_secret_store(std::string app_id) {
  return std::make_unique<ProtectedStore>(std::move(app_id));
}

}  // namespace kelvo::platform::linux_backend
