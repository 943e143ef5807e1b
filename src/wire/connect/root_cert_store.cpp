/*
 * Gathers the trusted root certificates. load_root_store reads the one CA file the configuration
 * names, or falls back to load_system_roots. That reads OpenSSL's default file and hashed-name
 * directories, or the ones named by OpenSSL's environment variables. RootCertStore::add_der parses
 * and keeps each CERTIFICATE section, and install later adds them all to an X509_STORE. A
 * configured file fails at its first bad section, while the system locations skip bad certificates
 * and note unreadable files, which are reported only when no root was found at all.
 */
#include "wire/connect/root_cert_store.hpp"

#include "common/quote.hpp"
#include "wire/errors/openssl_error.hpp"
#include "wire/connect/pem_file.hpp"

#include <openssl/err.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace zun::wire {

namespace {

constexpr std::string_view kCertificateLabel = "CERTIFICATE";

// Adds every certificate of one PEM text; the first failure stops the walk.
// `parse_prefix` and `add_prefix` name the two kinds of failure.
Result<void, std::string> add_pem_certificates(RootCertStore& store, std::string text,
                                               std::string_view parse_prefix,
                                               std::string_view add_prefix) {
    // Sections with other labels, such as a private key, are skipped, and the reader wipes the
    // text on every return.
    PemReader reader(std::move(text));
    while (true) {
        auto section = reader.next();
        if (!section) {
            return std::string(parse_prefix) + section.error().message();
        }
        // No section is left, so every certificate in the text was added.
        if (!section->has_value()) {
            return {};
        }
        if ((*section)->label != kCertificateLabel) {
            continue;
        }
        if (auto added = store.add_der((*section)->der); !added) {
            return std::string(add_prefix) + added.error();
        }
    }
}

// Certificates found in one file of the system locations. Certificates that
// do not parse are skipped; a file that cannot be read is noted in `problems`.
void add_system_file(RootCertStore& store, const std::string& path,
                     std::vector<std::string>& problems) {
    // This prefix is shared by the open, read and parse messages for this one file.
    const std::string context = "failed to read certificate file " + path + ": ";
    auto file = FileContents::open(path);
    if (!file) {
        problems.push_back(context + file.error().message());
        return;
    }
    auto text = file->read_all();
    if (!text) {
        problems.push_back(context + text.error().message());
        return;
    }
    PemReader reader(std::move(*text));
    while (true) {
        auto section = reader.next();
        // A malformed section ends the walk of this file, but the certificates already added from
        // it stay.
        if (!section) {
            problems.push_back(context + section.error().message());
            return;
        }
        if (!section->has_value()) {
            return;
        }
        // The result of add_der is dropped, so a system certificate that does not parse is
        // skipped.
        if ((*section)->label == kCertificateLabel) {
            (void)store.add_der((*section)->der);
        }
    }
}

// OpenSSL looks certificates up in a directory by subject hash: "%08lx.%d".
// Only such entries are read, as OpenSSL itself would.
bool is_hashed_certificate_name(std::string_view name) {
    // "abcdef01.0" passes, for example: eight hex digits, a dot at index 8, then decimal digits
    // only. "ca.pem" fails on length, and "abcdef01.r0" fails on its suffix.
    if (name.size() < 10 || name[8] != '.') {
        return false;
    }
    const auto is_hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    return std::all_of(name.begin(), name.begin() + 8, is_hex) &&
           std::all_of(name.begin() + 9, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void add_system_directory(RootCertStore& store, const std::string& directory,
                          std::vector<std::string>& problems) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        problems.push_back("failed to read certificate directory " + directory + ": " +
                           IoError::from_errno(errno).message());
        return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, so only an errno set after it has been
    // zeroed tells the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_hashed_certificate_name(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    // After a read error the names already gathered are still loaded below.
    if (errno != 0) {
        problems.push_back("failed to read certificate directory " + directory + ": " +
                           IoError::from_errno(errno).message());
    }
    ::closedir(dir);
    // Sorting makes the files load in a fixed order, whatever order readdir gives.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        add_system_file(store, directory + "/" + name, problems);
    }
}

// Empty pieces are dropped. "a::b:" gives "a" and "b", and an empty list gives none.
std::vector<std::string> split_directories(std::string_view list) {
    std::vector<std::string> directories;
    std::size_t start = 0;
    while (start <= list.size()) {
        // When no colon is left, the end of the list serves as one. Letting start reach
        // list.size() lets the last piece be taken.
        const std::size_t colon = std::min(list.find(':', start), list.size());
        if (colon > start) {
            directories.emplace_back(list.substr(start, colon - start));
        }
        start = colon + 1;
    }
    return directories;
}

}  // namespace

Result<void, std::string> RootCertStore::add_der(std::span<const std::uint8_t> der) {
    // d2i_X509 takes its length as a long.
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
        return std::string("certificate too large");
    }
    ERR_clear_error();
    const unsigned char* cursor = der.data();
    // d2i_X509 moves cursor past the bytes it parsed, which the check below relies on.
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate) {
        return take_openssl_error("invalid certificate");
    }
    // A DER body that parses but leaves bytes over, such as two certificates joined together, is
    // refused.
    if (cursor != der.data() + der.size()) {
        return std::string("trailing data after certificate");
    }
    roots_.push_back(std::move(certificate));
    return {};
}

Result<void, std::string> RootCertStore::install(X509_STORE* store) const {
    // The queue is cleared so that a refusal's message comes from this loop.
    ERR_clear_error();
    for (const X509Ptr& root : roots_) {
        // Takes its own reference; a root listed twice is accepted once.
        if (X509_STORE_add_cert(store, root.get()) != 1) {
            return take_openssl_error("certificate store refused a root");
        }
    }
    return {};
}

Result<RootCertStore, std::string> load_root_store(const std::optional<std::string>& ca_cert_path) {
    // When no path is configured, the system roots are used.
    if (!ca_cert_path) {
        return load_system_roots();
    }
    const std::string& path = *ca_cert_path;
    auto file = FileContents::open(path);
    if (!file) {
        return "Failed to open CA cert " + path + ": " + file.error().message();
    }
    auto text = file->read_all();
    if (!text) {
        // A read failure uses the parse prefix, while an open failure names the file.
        return "Failed to parse cert: " + text.error().message();
    }
    RootCertStore store;
    if (auto added = add_pem_certificates(store, std::move(*text), "Failed to parse cert: ",
                                          "Failed to add cert: ");
        !added) {
        return std::move(added).error();
    }
    return store;
}

// This is true only when stat fails because the path or one of its directories does not exist. Any
// other failure, permission denied for example, counts as present.
bool ca_file_absent(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

Result<RootCertStore, std::string> load_system_roots() {
    // secure_getenv returns null in a setuid or setgid process, so there only the built-in
    // defaults apply.
    const char* env_file = ::secure_getenv(X509_get_default_cert_file_env());
    const char* env_dir = ::secure_getenv(X509_get_default_cert_dir_env());
    std::optional<std::string> file;
    std::vector<std::string> directories;
    // Once either variable is set, the environment alone decides. An unset or empty file variable
    // means no file, and an unset directory variable means no directories, with no default mixed
    // in.
    if (env_file != nullptr || env_dir != nullptr) {
        if (env_file != nullptr && *env_file != '\0') {
            file = env_file;
        }
        if (env_dir != nullptr) {
            directories = split_directories(env_dir);
        }
    } else {
        file = X509_get_default_cert_file();
        directories = split_directories(X509_get_default_cert_dir());
    }

    RootCertStore store;
    std::vector<std::string> problems;
    if (file) {
        add_system_file(store, *file, problems);
    }
    for (const std::string& directory : directories) {
        add_system_directory(store, directory, problems);
    }
    // Any root found makes the load succeed, and the noted problems are dropped.
    if (!store.empty()) {
        return store;
    }
    // Each problem is quoted by append_debug_quoted and separated by ", ". With no problems at all
    // but no certificates either, the text is "No system certificates found: []".
    std::string text = "No system certificates found: [";
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        append_debug_quoted(text, problems[i]);
    }
    text += "]";
    return text;
}

}  // namespace zun::wire
