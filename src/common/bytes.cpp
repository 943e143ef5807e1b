/*
 * Implements the out-of-line parts of the shared byte buffers. BytesStorage puts a header and its
 * data in one block, taking a spare block when one is offered, and recycles or frees the block
 * when the last reference goes. Bytes views cut that storage by pointer arithmetic. BytesMut
 * appends into the room behind its bytes and calls grow() only when reserve() finds too little.
 * BytesMut::split_to retains the storage for the new view and moves offset_ past the prefix, so
 * later writes never touch bytes a view can see.
 */
#include "common/bytes.hpp"

#include "common/spare_blocks.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace zun {

namespace detail {

BytesStorage* BytesStorage::allocate(std::size_t capacity) {
    // Keeps sizeof(BytesStorage) + capacity from wrapping around size_t.
    if (capacity > std::numeric_limits<std::size_t>::max() - sizeof(BytesStorage)) throw std::bad_alloc();
    // Blocks of a read buffer's size are kept for reuse (spare_blocks.hpp).
    void* block = take_spare_block(capacity);
    if (block == nullptr) block = ::operator new(sizeof(BytesStorage) + capacity);
    auto* storage = static_cast<BytesStorage*>(block);
    ::new (&storage->refs) std::atomic<std::size_t>(1);
    storage->capacity = capacity;
    return storage;
}

void BytesStorage::destroy() noexcept {
    // Capacity is read while the header is still whole and handed on with the block.
    const std::size_t kept_capacity = capacity;
    refs.~atomic();
    if (keep_spare_block(this, kept_capacity)) return;
    ::operator delete(static_cast<void*>(this));
}

}  // namespace detail

// ---- Bytes ----

Bytes Bytes::copy_from(std::string_view bytes) {
    // Allocates nothing: an empty view has null storage.
    if (bytes.empty()) return {};
    auto* storage = detail::BytesStorage::allocate(bytes.size());
    std::memcpy(storage->data(), bytes.data(), bytes.size());
    return Bytes(storage, storage->data(), bytes.size());
}

Bytes Bytes::slice_ref(std::string_view part) const noexcept {
    if (part.empty()) return {};
    // The offset of part within this view. If ptr_ is storage+10 and part starts at storage+14
    // with size 3, this gives slice(4, 7).
    const auto from = static_cast<std::size_t>(part.data() - ptr_);
    return slice(from, from + part.size());
}

Bytes Bytes::split_to(std::size_t n) noexcept {
    // slice() retains the storage, so head and this view share it before advance() drops the
    // prefix here.
    Bytes head = slice(0, n);
    advance(n);
    return head;
}

// ---- BytesMut ----

BytesMut::BytesMut(std::size_t capacity) {
    if (capacity > 0) storage_ = detail::BytesStorage::allocate(capacity);
}

BytesMut::BytesMut(BytesMut&& other) noexcept
    : storage_(other.storage_), offset_(other.offset_), len_(other.len_) {
    other.storage_ = nullptr;
    other.offset_ = 0;
    other.len_ = 0;
}

BytesMut& BytesMut::operator=(BytesMut&& other) noexcept {
    if (this != &other) {
        if (storage_) storage_->release();
        storage_ = other.storage_;
        offset_ = other.offset_;
        len_ = other.len_;
        other.storage_ = nullptr;
        other.offset_ = 0;
        other.len_ = 0;
    }
    return *this;
}

BytesMut::~BytesMut() {
    if (storage_) storage_->release();
}

void BytesMut::grow(std::size_t additional) {
    // Guards the len_ + additional sum that follows.
    if (additional > std::numeric_limits<std::size_t>::max() - len_) throw std::bad_alloc();
    const std::size_t needed = len_ + additional;

    // Asked once: a view released meanwhile must not make a storage that
    // was shared a moment ago count as one that ran out.
    const bool unique = storage_ && storage_->unique();
    if (unique) {
        // Moving the bytes to the front costs at most as much as the room it
        // wins back, so a buffer that is read from the front and written at
        // the back stays amortised linear.
        if (storage_->capacity >= needed && offset_ >= len_) {
            if (len_ > 0) std::memmove(storage_->data(), storage_->data() + offset_, len_);
            offset_ = 0;
            return;
        }
    }

    std::size_t new_capacity = needed;
    if (storage_) {
        // A buffer that ran out doubles; one that only lost its storage to
        // views keeps the size it had.
        const std::size_t previous = storage_->capacity;
        // Unique storage of 64 with needed 70 grows to 128. Shared storage of 64 with needed 30
        // gets a fresh 64.
        const std::size_t target = unique && previous <= std::numeric_limits<std::size_t>::max() / 2
                                       ? previous * 2
                                       : previous;
        new_capacity = std::max(needed, target);
    }
    auto* fresh = detail::BytesStorage::allocate(new_capacity);
    // data() still points into the old storage, so the copy must come before release() can free
    // it.
    if (len_ > 0) std::memcpy(fresh->data(), data(), len_);
    if (storage_) storage_->release();
    storage_ = fresh;
    offset_ = 0;
}

void BytesMut::put_u16(std::uint16_t v) {
    // Big-endian: 0x1234 is written as 0x12 then 0x34.
    const char bytes[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    put_bytes({bytes, 2});
}

void BytesMut::put_u32(std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    put_bytes({bytes, 4});
}

void BytesMut::put_bytes(std::string_view bytes) {
    if (bytes.empty()) return;
    reserve(bytes.size());
    std::memcpy(spare_data(), bytes.data(), bytes.size());
    len_ += bytes.size();
}

void BytesMut::put_cstr(std::string_view text) {
    // Reserves one extra byte for the NUL, which is written even for empty text.
    reserve(text.size() + 1);
    if (!text.empty()) std::memcpy(spare_data(), text.data(), text.size());
    len_ += text.size();
    // After len_ grew by text.size(), spare_data() points just past the text.
    spare_data()[0] = '\0';
    len_ += 1;
}

// Same big-endian order as put_u16, so a placeholder written by put_u16 can be filled in later.
void BytesMut::set_u16_at(std::size_t pos, std::uint16_t v) noexcept {
    char* p = data() + pos;
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

void BytesMut::set_u32_at(std::size_t pos, std::uint32_t v) noexcept {
    char* p = data() + pos;
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

Bytes BytesMut::split_to(std::size_t n) {
    // Also covers a buffer with null storage, and keeps empty views storage-free.
    if (n == 0) return {};
    // The private Bytes constructor does not retain, so the view takes the reference added here.
    storage_->retain();
    Bytes head(storage_, storage_->data() + offset_, n);
    offset_ += n;
    len_ -= n;
    return head;
}

void BytesMut::replace_with_fresh(std::size_t capacity) {
    // Allocates before releasing, so a bad_alloc leaves the buffer unchanged. A capacity of 0
    // leaves it with no storage.
    auto* fresh = capacity > 0 ? detail::BytesStorage::allocate(capacity) : nullptr;
    if (storage_) storage_->release();
    storage_ = fresh;
    offset_ = 0;
    len_ = 0;
}

}  // namespace zun
