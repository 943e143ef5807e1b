/*
 * Loads a client's TLS identity from PEM files and reports every failure as a message text. The
 * certificate loader collects each CERTIFICATE section in file order. The key loader returns the
 * first section labelled as a PKCS#1, PKCS#8 or SEC1 key, passing every section it skips to wipe.
 * A PrivateKeyDer also passes its bytes to wipe when it is destroyed.
 */
#include "wire/connect/client_identity.hpp"

#include "wire/connect/pem_file.hpp"

#include <optional>

namespace zun::wire {

PrivateKeyDer::~PrivateKeyDer() { wipe(der_); }

// Shared by both read failures of the key file, the whole-file read and a malformed PEM section,
// so both give the same prefix.
std::string client_key_parse_error(const IoError& error) {
    return "Failed to parse client key: " + error.message();
}

// Sections with other labels, such as a key kept in the same file, are skipped; a file with no
// certificate at all fails, naming its path.
Result<std::vector<std::vector<std::uint8_t>>, std::string> load_client_cert_chain(
    const std::string& path) {
    auto file = FileContents::open(path);
    if (!file) {
        return "Failed to open client cert " + path + ": " + file.error().message();
    }
    auto text = file->read_all();
    if (!text) {
        return "Failed to parse client cert: " + text.error().message();
    }
    std::vector<std::vector<std::uint8_t>> chain;
    PemReader reader(std::move(*text));
    while (true) {
        auto section = reader.next();
        // A malformed section ends the load at once, even when certificates were already
        // collected.
        if (!section) {
            return "Failed to parse client cert: " + section.error().message();
        }
        if (!section->has_value()) {
            break;
        }
        if ((*section)->label == "CERTIFICATE") {
            chain.push_back(std::move((*section)->der));
        }
    }
    if (chain.empty()) {
        return "No certificates found in client cert file " + path;
    }
    return chain;
}

// Returns the first usable key; sections after it are never read.
Result<PrivateKeyDer, std::string> load_client_key(const std::string& path) {
    auto file = FileContents::open(path);
    if (!file) {
        return "Failed to open client key " + path + ": " + file.error().message();
    }
    auto text = file->read_all();
    if (!text) {
        return client_key_parse_error(text.error());
    }
    PemReader reader(std::move(*text));
    bool seen_encrypted = false;
    while (true) {
        auto section = reader.next();
        if (!section) {
            return client_key_parse_error(section.error());
        }
        if (!section->has_value()) {
            // At the end of the file the message depends on what was skipped: a file holding only
            // an ENCRYPTED PRIVATE KEY section gets the passphrase message, one holding only
            // certificates gets "No private key found".
            if (seen_encrypted) {
                return "Encrypted private key in " + path +
                       ": encrypted keys are not supported; give the key without a passphrase";
            }
            return "No private key found in " + path;
        }
        PemSection& found = **section;
        // A key with a passphrase is skipped like any other section: there
        // is no way to ask for the passphrase, and its ciphertext read as a
        // key would only fail at the handshake, with a text that hides why.
        // Without a usable key after it, the failure names it.
        if (found.label == "ENCRYPTED PRIVATE KEY" || found.encrypted) {
            seen_encrypted = true;
            wipe(found.der);
            continue;
        }
        std::optional<PrivateKeyDer::Form> form;
        if (found.label == "RSA PRIVATE KEY") {
            form = PrivateKeyDer::Form::Pkcs1;
        } else if (found.label == "PRIVATE KEY") {
            form = PrivateKeyDer::Form::Pkcs8;
        } else if (found.label == "EC PRIVATE KEY") {
            form = PrivateKeyDer::Form::Sec1;
        }
        if (form) {
            return PrivateKeyDer(*form, std::move(found.der));
        }
        // Unrecognised sections, certificates included, are skipped and their bytes wiped.
        wipe(found.der);
    }
}

}  // namespace zun::wire
