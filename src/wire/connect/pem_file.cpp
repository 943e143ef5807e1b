/*
 * Reads certificate and key files with care for the secret bytes they may hold. FileContents opens
 * a file and reads it whole. PemReader then walks the text one PEM section at a time, each time
 * giving OpenSSL a memory BIO over the unread rest. wipe overwrites buffers before they are
 * cleared, and the growing string, the reader's text and each section's body pass through it when
 * they go.
 */
#include "wire/connect/pem_file.hpp"

#include "wire/errors/openssl_error.hpp"
#include "wire/connect/openssl_handle.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string_view>

namespace zun::wire {

Result<FileContents, IoError> FileContents::open(const std::string& path) {
    int fd;
    // open is repeated only when a signal interrupts it.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return IoError::from_errno(errno);
    }
    return FileContents(fd);
}

// The moved-from object is left with -1, so its destructor closes nothing and the descriptor is
// closed once.
FileContents::FileContents(FileContents&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileContents::~FileContents() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Result<std::string, IoError> FileContents::read_all() {
    std::string contents;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // errno is saved before wipe runs, so the error reported is the one read set.
            const int error = errno;
            wipe(contents);
            return IoError::from_errno(error);
        }
        if (n == 0) {
            break;
        }
        // Grown by hand so that no reallocation leaves key bytes behind.
        if (contents.size() + static_cast<std::size_t>(n) > contents.capacity()) {
            std::string bigger;
            bigger.reserve(2 * (contents.size() + static_cast<std::size_t>(n)));
            bigger.assign(contents);
            wipe(contents);
            contents.swap(bigger);
        }
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    // The stack buffer is cleansed as well, since it held the last chunk read.
    OPENSSL_cleanse(buffer, sizeof buffer);
    return contents;
}

PemSection::~PemSection() { wipe(der); }

PemReader::PemReader(std::string text) : text_(std::move(text)) {}

PemReader::~PemReader() { wipe(text_); }

Result<std::optional<PemSection>, IoError> PemReader::next() {
    // offset_ never goes past text_.size(), so this subtraction cannot wrap.
    const std::size_t remaining = text_.size() - offset_;
    if (remaining == 0) {
        return std::optional<PemSection>();
    }
    // BIO_new_mem_buf takes an int length.
    if (remaining > static_cast<std::size_t>(INT_MAX)) {
        return IoError::invalid_data("PEM text too large");
    }
    const BioPtr bio(BIO_new_mem_buf(text_.data() + offset_, static_cast<int>(remaining)));
    if (!bio) {
        return IoError(IoErrorCategory::Other, take_openssl_error());
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // The queue is cleared so that the error examined after a failed read comes from this call.
    ERR_clear_error();
    // The decoded body lands in OpenSSL's secure heap (kept out of swap and
    // core dumps where one is set up) and is wiped when freed.
    const int ok = PEM_read_bio_ex(bio.get(), &name, &header, &data, &length,
                                   PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE);
    if (ok != 1) {
        // The most recent error decides. A missing BEGIN line means no sections are left; anything
        // else is a malformed section.
        const unsigned long error = ERR_peek_last_error();
        if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
            // No further "-----BEGIN" line: only trailing text was left.
            ERR_clear_error();
            // Moving to the end makes later calls return nullopt without parsing again.
            offset_ = text_.size();
            return std::optional<PemSection>();
        }
        return IoError::invalid_data(take_openssl_error("malformed PEM section"));
    }
    // The memory BIO reads straight from our text; what it has not handed
    // out yet is where the next section starts.
    offset_ = text_.size() - static_cast<std::size_t>(BIO_pending(bio.get()));

    PemSection section;
    section.label = name;
    // The body is copied out of the secure heap into der, which the section's destructor wipes.
    section.der.assign(data, data + length);
    const std::string_view headers = header != nullptr ? std::string_view(header) : std::string_view();
    // Both markers must appear, and a section without headers is never encrypted.
    section.encrypted = headers.find("Proc-Type:") != std::string_view::npos &&
                        headers.find("ENCRYPTED") != std::string_view::npos;
    // The buffers came from the secure heap, so they go back to it; the body is cleared before it
    // is freed.
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    OPENSSL_secure_clear_free(data, static_cast<std::size_t>(length));
    return std::optional<PemSection>(std::move(section));
}

void wipe(std::vector<std::uint8_t>& bytes) noexcept {
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    bytes.clear();
}

void wipe(std::string& bytes) noexcept {
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    bytes.clear();
}

}  // namespace zun::wire
