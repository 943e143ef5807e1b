#pragma once
// Owning handles for OpenSSL objects, so that every early return frees them.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace zun::wire {

namespace detail {

template <auto Free>
struct OpenSslFree {
    template <class T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

}  // namespace detail

using X509Ptr = std::unique_ptr<X509, detail::OpenSslFree<&X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, detail::OpenSslFree<&EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, detail::OpenSslFree<&BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, detail::OpenSslFree<&SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, detail::OpenSslFree<&SSL_free>>;

}  // namespace zun::wire
