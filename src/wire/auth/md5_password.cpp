/*
 * Builds the answer to a PostgreSQL MD5 password request with OpenSSL's EVP digest interface.
 * md5_password_hash calls md5_hex twice. The first call hashes the password followed by the user
 * name. The second hashes that 32-character hex text followed by the four salt bytes. The result
 * gets the prefix "md5", giving 35 characters.
 */
#include "wire/auth/md5_password.hpp"

#include <openssl/evp.h>

#include <initializer_list>
#include <memory>
#include <optional>

namespace zun::wire {

namespace {

// Deleter that frees the digest context on every return path of md5_hex, the early failures
// included.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

struct Part {
    const void* data;
    std::size_t size;
};

// 32 lowercase hex digits of the MD5 of the parts in order.
std::optional<std::string> md5_hex(std::initializer_list<Part> parts) {
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    for (const Part& part : parts) {
        if (EVP_DigestUpdate(ctx.get(), part.data, part.size) != 1) return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::nullopt;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // Each byte gives two digits, high nibble first: byte 0xA7 becomes "a7".
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace

Result<std::string, IoError> md5_password_hash(std::string_view password,
                                               std::string_view user,
                                               const std::array<std::uint8_t, 4>& salt) {
    // The parts are fed back to back with no separator, so password "pw" and user "bob" hash the
    // bytes "pwbob".
    const auto inner = md5_hex({{password.data(), password.size()}, {user.data(), user.size()}});
    if (!inner) return IoError(IoErrorCategory::Other, "MD5 digest is not available");
    const auto outer = md5_hex({{inner->data(), inner->size()}, {salt.data(), salt.size()}});
    if (!outer) return IoError(IoErrorCategory::Other, "MD5 digest is not available");
    return "md5" + *outer;
}

}  // namespace zun::wire
