/*
 * Implements the client half of a SCRAM-SHA-256 exchange. It uses OpenSSL for hashing, HMAC,
 * PBKDF2 and randomness, and the stringprep library for SASLprep. start() or with_nonce() prepares
 * the password and fixes the client-first message. update() parses the server-first message,
 * derives the keys, stores the expected server signature and replaces message() with the
 * client-final message. finish() compares the server's verifier with that stored signature. State
 * enforces this order, and every rejection goes through fail(), which marks the object Failed and
 * wipes the password.
 */
#include "wire/auth/scram_client.hpp"

#include "common/utf8.hpp"
#include "wire/auth/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stringprep.h>

#include <array>
#include <cassert>
#include <cstdlib>
#include <optional>
#include <span>

namespace zun::wire {

namespace {

// 18 random bytes encode to 24 base64 characters without padding, and base64 output has no ',', so
// the nonce passes is_printable_nonce.
constexpr std::size_t kNonceBytes = 18;
constexpr std::size_t kKeySize = 32;  // SHA-256 output
using Key = std::array<std::uint8_t, kKeySize>;

IoError malformed(std::string text) { return IoError::invalid_data(std::move(text)); }

// RFC 5802 "printable": %x21-2B / %x2D-7E, i.e. visible ASCII except ','.
bool is_printable_nonce(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (const char c : text) {
        // Where char is signed, bytes 0x80 and above are negative and fail the first test; where
        // it is unsigned they fail the second. Either way only 0x21 to 0x7E minus ',' pass.
        if (c < 0x21 || c > 0x7E || c == ',') return false;
    }
    return true;
}

// A user name as a SCRAM saslname: ',' and '=' would end or garble the attribute.
std::string escape_saslname(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (c == ',') {
            // Example: user "a,b" becomes "a=2Cb", and "x=y" becomes "x=3Dy".
            out += "=2C";
        } else if (c == '=') {
            out += "=3D";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The comma-separated attributes of a SCRAM message, in order.
class AttributeReader {
public:
    explicit AttributeReader(std::string_view message) : rest_(message) {}

    // The value of the next attribute when it is named `name`; the attribute
    // is consumed only then.
    std::optional<std::string_view> take(char name) {
        // Only the exact prefix "<name>=" matches, and nothing is consumed otherwise. A caller can
        // therefore probe for an optional attribute such as 'm' or 'e' and then ask for another
        // one at the same place.
        if (done_ || rest_.size() < 2 || rest_[0] != name || rest_[1] != '=') return std::nullopt;
        const std::size_t comma = rest_.find(',');
        // For "r=abc,s=xy" the comma is at 5, so the value is the 3 characters starting at offset
        // 2. Without a comma the value runs to the end.
        const std::string_view value = rest_.substr(2, comma == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : comma - 2);
        if (comma == std::string_view::npos) {
            done_ = true;
            rest_ = {};
        } else {
            rest_.remove_prefix(comma + 1);
        }
        return value;
    }

private:
    std::string_view rest_;
    bool done_ = false;
};

// RFC 5802 posit-number (no sign, no leading zero), or nullopt. Counts too
// large for any type are reported as just above the cap.
std::optional<std::uint64_t> parse_iteration_count(std::string_view text) {
    // A leading '0' rejects both "0" and "012".
    if (text.empty() || text[0] == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Once value exceeds the cap, digits are still validated but no longer added, so it cannot
        // overflow. For "1000000000", value reaches 100000, then becomes 1000000 and stays there.
        // The result is at most 1000009, which update() rejects.
        if (value <= kScramMaxIterations) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

bool hmac_sha256(std::span<const std::uint8_t> key, std::string_view data, Key& out) {
    unsigned int size = 0;
    // Succeeds only when HMAC works and wrote exactly 32 bytes, the size Key holds.
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
                &size) != nullptr &&
           size == kKeySize;
}

bool sha256(std::span<const std::uint8_t> data, Key& out) {
    unsigned int size = 0;
    return EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == kKeySize;
}

// Wipes key material when it goes out of scope, whichever way the step ends.
struct Wiped {
    Key key{};
    ~Wiped() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

std::string_view ScramBinding::gs2_header() const noexcept {
    switch (kind_) {
        case Kind::Unsupported: return "n,,";
        case Kind::Unrequested: return "y,,";
        case Kind::TlsServerEndPoint: return "p=tls-server-end-point,,";
    }
    // Reached only if kind_ holds a value outside the enumerators; it falls back to the
    // non-binding header.
    return "n,,";
}

std::string prepare_scram_password(std::string_view password) {
    // The library works on C strings, so a zero byte would silently cut the
    // password short; U+0000 is prohibited by SASLprep anyway, so such a
    // password is used raw, like any other that SASLprep refuses.
    if (password.find('\0') != std::string_view::npos || !is_valid_utf8(password)) {
        return std::string(password);
    }
    const std::string input(password);
    char* output = nullptr;
    // STRINGPREP_NO_UNASSIGNED makes an unassigned code point a failure, which falls back to the
    // raw password below.
    const int rc = stringprep_profile(input.c_str(), &output, "SASLprep", STRINGPREP_NO_UNASSIGNED);
    if (rc != STRINGPREP_OK || output == nullptr) {
        std::free(output);
        return input;
    }
    std::string prepared(output);
    // The library's buffer holds the prepared password, so it is wiped before being freed.
    // prepared was copied up to the first NUL, so its size covers the whole C string.
    OPENSSL_cleanse(output, prepared.size());
    std::free(output);
    return prepared;
}

ScramSha256::ScramSha256(std::string password, ScramBinding binding, std::string client_nonce,
                         std::string_view user_name)
    : password_(std::move(password)),
      binding_(std::move(binding)),
      client_nonce_(std::move(client_nonce)) {
    // Only debug builds check the nonce rule; in other builds the callers of with_nonce must keep
    // it.
    assert(is_printable_nonce(client_nonce_));
    // The bare part is kept on its own because the auth message built in update() starts with it,
    // without the GS2 header.
    client_first_bare_ = "n=" + escape_saslname(user_name) + ",r=" + client_nonce_;
    message_ = std::string(binding_.gs2_header()) + client_first_bare_;
}

Result<ScramSha256, IoError> ScramSha256::start(std::string_view password, ScramBinding binding) {
    std::array<std::uint8_t, kNonceBytes> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return IoError(IoErrorCategory::Other, "failed to generate SCRAM nonce");
    }
    // The empty user name gives "n=," in the client-first message.
    return ScramSha256(prepare_scram_password(password), std::move(binding),
                       base64_encode(random), {});
}

ScramSha256 ScramSha256::with_nonce(std::string_view password, ScramBinding binding,
                                    std::string client_nonce, std::string_view user_name) {
    return ScramSha256(prepare_scram_password(password), std::move(binding),
                       std::move(client_nonce), user_name);
}

Result<void, IoError> ScramSha256::fail(IoError error) {
    state_ = State::Failed;
    // Wiping before clear() keeps the password bytes from lingering in the string's buffer after
    // any failure.
    OPENSSL_cleanse(password_.data(), password_.size());
    password_.clear();
    return error;
}

Result<void, IoError> ScramSha256::update(std::string_view server_first) {
    if (state_ != State::AwaitServerFirst) {
        return fail(IoError::invalid_input("invalid SCRAM state"));
    }
    AttributeReader reader(server_first);
    // If present, 'm' has to be the first attribute; probing consumes nothing when it is absent.
    if (reader.take('m')) {
        // A mandatory extension this client does not know: RFC 5802 says to fail.
        return fail(malformed("SCRAM server requires an unsupported extension"));
    }
    const auto nonce = reader.take('r');
    if (!nonce) return fail(malformed("invalid SCRAM server-first-message: missing nonce"));
    const auto salt_text = reader.take('s');
    if (!salt_text) return fail(malformed("invalid SCRAM server-first-message: missing salt"));
    const auto count_text = reader.take('i');
    if (!count_text) {
        return fail(malformed("invalid SCRAM server-first-message: missing iteration count"));
    }
    // Whatever follows are extensions, which a client ignores.

    // The server must extend our nonce with one of its own: a reply that
    // does not is not an answer to this exchange.
    if (!is_printable_nonce(*nonce) || nonce->size() <= client_nonce_.size() ||
        !nonce->starts_with(client_nonce_)) {
        return fail(malformed("invalid nonce"));
    }
    const auto salt = base64_decode(*salt_text);
    if (!salt) return fail(malformed("invalid SCRAM salt"));
    const auto iterations = parse_iteration_count(*count_text);
    if (!iterations) return fail(malformed("invalid SCRAM iteration count"));
    // parse_iteration_count keeps huge counts above the cap, so this check also catches counts
    // that would not fit any type. It also keeps the int cast for PBKDF2 below in range.
    if (*iterations > kScramMaxIterations) {
        return fail(malformed("SCRAM iteration count exceeds the maximum allowed"));
    }

    // c= is the base64 of the GS2 header followed by the binding data. For "n" and "y" the data is
    // empty, so "n,," encodes to "biws".
    std::string channel_binding(binding_.gs2_header());
    channel_binding.append(binding_.data().begin(), binding_.data().end());
    std::string final_without_proof = "c=" + base64_encode(channel_binding);
    final_without_proof += ",r=";
    final_without_proof += *nonce;

    // Both the proof and the expected server signature are computed over this text. It is
    // client-first-bare, server-first and client-final-without-proof, joined by commas. The
    // server's own copy must match it byte for byte.
    std::string auth_message = client_first_bare_;
    auth_message += ',';
    auth_message += server_first;
    auth_message += ',';
    auth_message += final_without_proof;

    Wiped salted, client_key, stored_key, client_signature, server_key;
    // Each step feeds the next. SaltedPassword comes from PBKDF2. ClientKey is
    // HMAC(SaltedPassword, "Client Key"). StoredKey is SHA-256(ClientKey). ClientSignature is
    // HMAC(StoredKey, AuthMessage). ServerKey is HMAC(SaltedPassword, "Server Key"). The && chain
    // stops at the first failure.
    const bool derived =
        PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), salt->data(),
                          static_cast<int>(salt->size()), static_cast<int>(*iterations),
                          EVP_sha256(), static_cast<int>(kKeySize), salted.key.data()) == 1 &&
        hmac_sha256(salted.key, "Client Key", client_key.key) &&
        sha256(client_key.key, stored_key.key) &&
        hmac_sha256(stored_key.key, auth_message, client_signature.key) &&
        hmac_sha256(salted.key, "Server Key", server_key.key);
    Key server_signature{};
    if (!derived || !hmac_sha256(server_key.key, auth_message, server_signature)) {
        return fail(IoError(IoErrorCategory::Other, "SCRAM key derivation failed"));
    }
    // Once the salted key exists the password is no longer needed, so it is wiped right away
    // rather than at destruction.
    OPENSSL_cleanse(password_.data(), password_.size());
    password_.clear();

    Key proof{};
    // ClientProof is ClientKey XOR ClientSignature. The server recovers ClientKey from it with its
    // own signature and checks it against StoredKey.
    for (std::size_t i = 0; i < kKeySize; ++i) {
        proof[i] = client_key.key[i] ^ client_signature.key[i];
    }
    server_signature_.assign(server_signature.begin(), server_signature.end());
    message_ = std::move(final_without_proof);
    message_ += ",p=";
    message_ += base64_encode(proof);
    // Reached only after every check and derivation. A failed update() therefore leaves message()
    // as the client-first message and the state Failed.
    state_ = State::AwaitServerFinal;
    return {};
}

Result<void, IoError> ScramSha256::finish(std::string_view server_final) {
    if (state_ != State::AwaitServerFinal) {
        return fail(IoError::invalid_input("invalid SCRAM state"));
    }
    AttributeReader reader(server_final);
    // An "e=" attribute is the server's own rejection, and its text is carried into the error.
    if (const auto error = reader.take('e')) {
        return fail(malformed("SCRAM error: " + std::string(*error)));
    }
    const auto verifier_text = reader.take('v');
    if (!verifier_text) {
        return fail(malformed("invalid SCRAM server-final-message: missing verifier"));
    }
    const auto verifier = base64_decode(*verifier_text);
    if (!verifier) return fail(malformed("invalid SCRAM server signature"));
    // The size test comes first because CRYPTO_memcmp reads server_signature_.size() bytes from
    // both buffers. The comparison takes the same time wherever the bytes differ.
    if (verifier->size() != server_signature_.size() ||
        CRYPTO_memcmp(verifier->data(), server_signature_.data(), server_signature_.size()) != 0) {
        return fail(malformed("SCRAM verification error"));
    }
    state_ = State::Done;
    return {};
}

}  // namespace zun::wire
