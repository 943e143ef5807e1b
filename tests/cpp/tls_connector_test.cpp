#include "wire/connect/client_identity.hpp"
#include "wire/connect/root_cert_store.hpp"
#include "wire/connect/server_name.hpp"
#include "wire/connect/tls_connector.hpp"

#include "tls_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace zun::wire {
namespace {

using test::TempDir;

// ---------------------------------------------------------------------------
// Server names

TEST(ServerNameTest, ClassifiesNamesAndAddresses) {
    struct Case {
        std::string text;
        std::optional<ServerName::Kind> kind;  // nullopt: refused
    };
    const std::string label63(63, 'a');
    const Case cases[] = {
        {"localhost", ServerName::Kind::Dns},
        {"db.example.com", ServerName::Kind::Dns},
        {"db.example.com.", ServerName::Kind::Dns},
        {"_pg.example", ServerName::Kind::Dns},
        {"3com.example", ServerName::Kind::Dns},
        {"a-b.example", ServerName::Kind::Dns},
        {label63 + ".example", ServerName::Kind::Dns},
        {"127.0.0.1", ServerName::Kind::Ip},
        {"::1", ServerName::Kind::Ip},
        {"2001:db8::5", ServerName::Kind::Ip},
        {"", std::nullopt},
        {".", std::nullopt},
        {"bad name", std::nullopt},
        {"-lead.example", std::nullopt},
        {"trail-.example", std::nullopt},
        {"a..b", std::nullopt},
        {label63 + "a.example", std::nullopt},
        {"1.2.3.999", std::nullopt},
        {"[::1]", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"h\xc3\xa9llo.example", std::nullopt},
        {std::string("local\0host", 10), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ServerName::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.kind.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->kind, *c.kind);
            EXPECT_EQ(parsed->text, c.text);
        }
    }
    EXPECT_FALSE(ServerName::parse(std::string(250, 'a') + ".com").has_value());
}

// ---------------------------------------------------------------------------
// Client certificate and key, and the builder's order of checks

class TlsConnectorBuildTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new test::TestPki();
        rsa_key_ = test::make_rsa_key().release();
        rsa_cert_ = test::make_certificate({"zun_cert", false, ""}, rsa_key_, pki_->ca.get(),
                                           pki_->ca_key.get())
                        .release();
        ec_key_ = test::make_ec_key().release();
        ec_cert_ = test::make_certificate({"zun_cert", false, ""}, ec_key_, pki_->ca.get(),
                                          pki_->ca_key.get())
                       .release();
    }
    static void TearDownTestSuite() {
        X509_free(ec_cert_);
        EVP_PKEY_free(ec_key_);
        X509_free(rsa_cert_);
        EVP_PKEY_free(rsa_key_);
        delete pki_;
    }

    void SetUp() override {
        ca_ = dir_.write("ca.crt", test::certificate_pem(pki_->ca.get()));
        ec_cert_path_ = dir_.write("ec.crt", test::certificate_pem(ec_cert_));
        rsa_cert_path_ = dir_.write("rsa.crt", test::certificate_pem(rsa_cert_));
        ec_sec1_ = dir_.write("ec-sec1.key", test::traditional_key_pem(ec_key_));
        ec_pkcs8_ = dir_.write("ec-pkcs8.key", test::pkcs8_key_pem(ec_key_));
        rsa_pkcs1_ = dir_.write("rsa-pkcs1.key", test::traditional_key_pem(rsa_key_));
        rsa_pkcs8_ = dir_.write("rsa-pkcs8.key", test::pkcs8_key_pem(rsa_key_));
        missing_ = dir_.file("missing.pem");
        bad_base64_ = dir_.write("bad.pem",
                                 "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
        empty_ = dir_.write("empty.pem", "");
    }

    static Result<TlsConnector, std::string> build(std::optional<std::string> cert,
                                                   std::optional<std::string> key,
                                                   TlsVerify verify = TlsVerify::None,
                                                   std::optional<std::string> ca = std::nullopt) {
        TlsConnectorOptions options;
        options.verify = verify;
        options.ca_cert_path = std::move(ca);
        options.client_cert_path = std::move(cert);
        options.client_key_path = std::move(key);
        return build_tls_connector(options);
    }

    static inline test::TestPki* pki_ = nullptr;
    static inline EVP_PKEY* rsa_key_ = nullptr;
    static inline X509* rsa_cert_ = nullptr;
    static inline EVP_PKEY* ec_key_ = nullptr;
    static inline X509* ec_cert_ = nullptr;

    TempDir dir_;
    std::string ca_, ec_cert_path_, rsa_cert_path_, ec_sec1_, ec_pkcs8_, rsa_pkcs1_, rsa_pkcs8_;
    std::string missing_, bad_base64_, empty_;
};

TEST_F(TlsConnectorBuildTest, AcceptsEachKeyForm) {
    // A key file may hold other sections before the key; nothing after the
    // key is read, so a broken section there does not matter.
    const std::string mixed = dir_.write(
        "mixed.key", test::certificate_pem(ec_cert_) +
                         "-----BEGIN X509 CRL-----\naGVsbG8=\n-----END X509 CRL-----\n" +
                         "-----BEGIN ENCRYPTED PRIVATE KEY-----\naGVsbG8=\n"
                         "-----END ENCRYPTED PRIVATE KEY-----\n" +
                         test::pkcs8_key_pem(ec_key_) + "-----BEGIN BROKEN-----\n!!!\n");
    // A chain file: the end-entity certificate, then the CA.
    const std::string chain = dir_.write(
        "chain.crt", test::certificate_pem(ec_cert_) + test::certificate_pem(pki_->ca.get()));
    struct Case {
        const char* name;
        std::string cert, key;
        PrivateKeyDer::Form form;
    };
    const Case cases[] = {
        {"EC SEC1", ec_cert_path_, ec_sec1_, PrivateKeyDer::Form::Sec1},
        {"EC PKCS#8", ec_cert_path_, ec_pkcs8_, PrivateKeyDer::Form::Pkcs8},
        {"RSA PKCS#1", rsa_cert_path_, rsa_pkcs1_, PrivateKeyDer::Form::Pkcs1},
        {"RSA PKCS#8", rsa_cert_path_, rsa_pkcs8_, PrivateKeyDer::Form::Pkcs8},
        {"other sections around the key", ec_cert_path_, mixed, PrivateKeyDer::Form::Pkcs8},
        {"certificate chain", chain, ec_sec1_, PrivateKeyDer::Form::Sec1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = load_client_key(c.key);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(key->form(), c.form);
        auto built = build(c.cert, c.key);
        EXPECT_TRUE(built) << built.error();
    }
    auto loaded = load_client_cert_chain(chain);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->size(), 2u);
    EXPECT_EQ(loaded->front(), test::certificate_der(ec_cert_));
}

TEST_F(TlsConnectorBuildTest, ReportsClientCertificateAndKeyFailures) {
    const std::string key_only = dir_.write("key-only.pem", test::pkcs8_key_pem(ec_key_));
    const std::string bad_key = dir_.write(
        "bad.key", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n");
    // Keys with a passphrase, in PKCS#8 form and in a traditional form with
    // its encryption header (the bodies are never decrypted).
    const std::string pkcs8_encrypted =
        dir_.write("pkcs8-encrypted.key",
                   "-----BEGIN ENCRYPTED PRIVATE KEY-----\naGVsbG8=\n-----END ENCRYPTED PRIVATE KEY-----\n");
    const std::string sec1_encrypted = dir_.write(
        "sec1-encrypted.key",
        "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
        "DEK-Info: AES-256-CBC,E5DA4F5D9A12F73F3481201066AE17D0\n\naGVsbG8=\n-----END EC PRIVATE KEY-----\n");
    const auto encrypted = [](const std::string& path) {
        return "Encrypted private key in " + path +
               ": encrypted keys are not supported; give the key without a passphrase";
    };
    const std::string enoent = ": No such file or directory (os error 2)";
    struct Case {
        const char* name;
        std::optional<std::string> cert, key;
        std::string expected;
        bool prefix_only = false;
    };
    const Case cases[] = {
        {"cert without key", ec_cert_path_, std::nullopt,
         "sslcert and sslkey must both be set or both unset"},
        {"key without cert", std::nullopt, ec_sec1_,
         "sslcert and sslkey must both be set or both unset"},
        {"missing cert file", missing_, ec_sec1_, "Failed to open client cert " + missing_ + enoent},
        {"missing cert checked before missing key", missing_, missing_,
         "Failed to open client cert " + missing_ + enoent},
        {"missing key file", ec_cert_path_, missing_, "Failed to open client key " + missing_ + enoent},
        {"cert file unreadable", dir_.path().string(), ec_sec1_,
         "Failed to parse client cert: Is a directory (os error 21)"},
        {"malformed cert file", bad_base64_, ec_sec1_, "Failed to parse client cert: ", true},
        {"no certificate in cert file", key_only, ec_sec1_,
         "No certificates found in client cert file " + key_only},
        {"empty cert file", empty_, ec_sec1_, "No certificates found in client cert file " + empty_},
        {"malformed key file", ec_cert_path_, bad_key, "Failed to parse client key: ", true},
        {"no key in key file", ec_cert_path_, ec_cert_path_, "No private key found in " + ec_cert_path_},
        {"only a PKCS#8 key with a passphrase", ec_cert_path_, pkcs8_encrypted, encrypted(pkcs8_encrypted)},
        {"only a SEC1 key with a passphrase", ec_cert_path_, sec1_encrypted, encrypted(sec1_encrypted)},
        {"key of another certificate", ec_cert_path_, dir_.write("other.key",
                                                                 test::pkcs8_key_pem(
                                                                     test::make_ec_key().get())),
         "client auth: ", true},
        {"key of another type", rsa_cert_path_, ec_sec1_, "client auth: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = build(c.cert, c.key);
        ASSERT_FALSE(built);
        if (c.prefix_only) {
            EXPECT_EQ(built.error().rfind(c.expected, 0), 0u) << built.error();
            EXPECT_GT(built.error().size(), c.expected.size()) << "the reason is missing";
        } else {
            EXPECT_EQ(built.error(), c.expected);
        }
    }
}

TEST_F(TlsConnectorBuildTest, VerifyLevelDecidesWhetherRootsAreNeeded) {
    // None never reads the CA file.
    auto none = build(std::nullopt, std::nullopt, TlsVerify::None, missing_);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->verifier().describe(), "DangerousNoVerify");

    auto ca_only = build(std::nullopt, std::nullopt, TlsVerify::CaOnly, ca_);
    ASSERT_TRUE(ca_only) << ca_only.error();
    EXPECT_EQ(ca_only->verifier().describe(), "CaOnlyVerifier(FullVerifier { roots: 1 })");

    for (const TlsVerify verify : {TlsVerify::CaOnly, TlsVerify::Full}) {
        // An empty set cannot build the verifier of either level.
        auto empty = build(std::nullopt, std::nullopt, verify, empty_);
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error(), "failed to build server certificate verifier: no root trust anchors were provided");

        auto missing = build(std::nullopt, std::nullopt, verify, missing_);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(),
                  "Failed to open CA cert " + missing_ + ": No such file or directory (os error 2)");
    }

    // The client certificate is looked at before the roots.
    auto both_bad = build(missing_, ec_sec1_, TlsVerify::Full, missing_);
    ASSERT_FALSE(both_bad);
    EXPECT_EQ(both_bad.error().rfind("Failed to open client cert ", 0), 0u) << both_bad.error();
}

// ---------------------------------------------------------------------------
// Trusted roots from a CA file

TEST(LoadRootStoreTest, ReadsCertificateSectionsOfTheFile) {
    TempDir dir;
    test::TestPki pki;
    const std::string two_and_key =
        test::certificate_pem(pki.ca.get()) + "some text between sections\n" +
        test::pkcs8_key_pem(pki.ca_key.get()) + test::certificate_pem(pki.other_ca.get());
    struct Case {
        const char* name;
        std::string contents;
        std::size_t roots;
    };
    const Case cases[] = {
        {"two certificates and a key", two_and_key, 2},
        {"empty file", "", 0},
        {"only text", "no PEM here\n", 0},
        {"only a key", test::pkcs8_key_pem(pki.ca_key.get()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = load_root_store(dir.write("ca.pem", c.contents));
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(store->size(), c.roots);
    }
}

TEST(LoadRootStoreTest, ReportsUnusableFiles) {
    TempDir dir;
    const std::string missing = dir.file("missing.pem");
    struct Case {
        const char* name;
        std::string path;
        std::string expected;
        bool prefix_only = false;
    };
    const Case cases[] = {
        {"missing", missing,
         "Failed to open CA cert " + missing + ": No such file or directory (os error 2)"},
        {"directory", dir.path().string(), "Failed to parse cert: Is a directory (os error 21)"},
        {"bad base64",
         dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"),
         "Failed to parse cert: ", true},
        {"missing end line", dir.write("cut.pem", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n"),
         "Failed to parse cert: ", true},
        {"not a certificate",
         dir.write("junk.pem", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"),
         "Failed to add cert: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = load_root_store(c.path);
        ASSERT_FALSE(store);
        if (c.prefix_only) {
            EXPECT_EQ(store.error().rfind(c.expected, 0), 0u) << store.error();
            EXPECT_GT(store.error().size(), c.expected.size()) << "the reason is missing";
        } else {
            EXPECT_EQ(store.error(), c.expected);
        }
    }
}

// ---------------------------------------------------------------------------
// The system's trusted roots, redirected through SSL_CERT_FILE / SSL_CERT_DIR

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LoadSystemRootsTest, HonoursCertFileAndCertDir) {
    TempDir dir;
    test::TestPki pki;
    const std::string bundle = dir.write("bundle.pem", test::certificate_pem(pki.ca.get()) +
                                                           test::certificate_pem(pki.other_ca.get()));
    std::filesystem::create_directory(dir.path() / "hashed");
    // Only hash-named entries are looked at, as OpenSSL's own lookup does.
    dir.write("hashed/0123abcd.0", test::certificate_pem(pki.ca.get()));
    dir.write("hashed/extra.pem", test::certificate_pem(pki.other_ca.get()));
    dir.write("hashed/badc0ffe.1", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    const std::string hashed = (dir.path() / "hashed").string();
    const std::string missing = dir.file("missing");

    struct Case {
        const char* name;
        std::optional<std::string> file, directories;
        std::size_t roots;
    };
    const Case cases[] = {
        {"bundle file only", bundle, std::nullopt, 2},
        {"directory only", std::nullopt, hashed, 1},
        {"both", bundle, hashed, 3},
        {"problems ignored once something is found", missing, missing + ":" + hashed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv file("SSL_CERT_FILE", c.file);
        ScopedEnv directories("SSL_CERT_DIR", c.directories);
        auto store = load_root_store(std::nullopt);
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(store->size(), c.roots);
    }
}

TEST(LoadSystemRootsTest, ListsTheProblemsWhenNothingIsFound) {
    TempDir dir;
    const std::string missing_file = dir.file("missing.pem");
    const std::string missing_dir = dir.file("missing-dir");
    const std::string empty = dir.write("empty.pem", "");
    {
        ScopedEnv file("SSL_CERT_FILE", missing_file);
        ScopedEnv directories("SSL_CERT_DIR", missing_dir);
        auto store = load_root_store(std::nullopt);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error(),
                  "No system certificates found: [\"failed to read certificate file " + missing_file +
                      ": No such file or directory (os error 2)\", \"failed to read certificate "
                      "directory " +
                      missing_dir + ": No such file or directory (os error 2)\"]");
    }
    {
        ScopedEnv file("SSL_CERT_FILE", empty);
        ScopedEnv directories("SSL_CERT_DIR", std::nullopt);
        auto store = load_root_store(std::nullopt);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error(), "No system certificates found: []");
    }
}

}  // namespace
}  // namespace zun::wire
