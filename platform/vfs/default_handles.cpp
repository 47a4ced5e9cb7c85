// The open-file and listing objects of the root provider.
#include "platform/vfs/default_handles.h"

#include "platform/files/sysfile.h"

#include <new>

namespace kw::vfs {

// Takes ownership of fd in every case: when the object cannot be allocated the descriptor is
// closed here, so a caller that gets null has nothing left to close.
DEFAULTFILEHANDLE* DEFAULTFILEHANDLE::Make(int fd) {
    auto* h = new (std::nothrow) DEFAULTFILEHANDLE(fd);
    if (!h)
        sys::sysCloseFile(fd);
    return h;
}

// The destructor is private, so it runs only through the last Release. The flusher's thread
// flushes the same descriptor number, so it has to finish before the close.
DEFAULTFILEHANDLE::~DEFAULTFILEHANDLE() {
    flusher_.reset(); // joins a flush under way: the descriptor is still open
    sys::sysCloseFile(fd_);
}

bool DEFAULTFILEHANDLE::GetSize(uint64_t* size) {
    return sys::sysGetSize(fd_, size);
}
bool DEFAULTFILEHANDLE::SetSize(uint64_t size) {
    return sys::sysSetSize(fd_, size);
}
bool DEFAULTFILEHANDLE::GetPosition(uint64_t* position) {
    return sys::sysGetPosition(fd_, position);
}
bool DEFAULTFILEHANDLE::SetPosition(uint64_t position) {
    return sys::sysSetPosition(fd_, position);
}
bool DEFAULTFILEHANDLE::Read(void* buffer, size_t count, size_t* done) {
    return sys::sysRead(fd_, buffer, count, done);
}
bool DEFAULTFILEHANDLE::ReadAt(uint64_t position, void* buffer, size_t count, size_t* done) {
    return sys::sysReadAt(fd_, position, buffer, count, done);
}
bool DEFAULTFILEHANDLE::Write(const void* buffer, size_t count, size_t* done) {
    return sys::sysWrite(fd_, buffer, count, done);
}
bool DEFAULTFILEHANDLE::WriteAt(uint64_t position, const void* buffer, size_t count, size_t* done) {
    return sys::sysWriteAt(fd_, position, buffer, count, done);
}
bool DEFAULTFILEHANDLE::SetSizeReserved(uint64_t size) {
    return sys::sysSetSizeReserved(fd_, size);
}
uint64_t DEFAULTFILEHANDLE::GetTime() {
    return sys::sysGetTime(fd_);
}
bool DEFAULTFILEHANDLE::SetTime(uint64_t filetime) {
    return sys::sysSetTime(fd_, filetime);
}
bool DEFAULTFILEHANDLE::SetTimes(const kwtime::FILE_TIMES& times) {
    return sys::sysSetTimes(fd_, times.modified, times.accessed);
}

// The earlier flush is settled first, and its result is kept before sysFlush runs. This way the
// descriptor is flushed even when the earlier flush failed. True only when both succeeded.
bool DEFAULTFILEHANDLE::Flush() {
    const bool earlier = SettleEarlierFlush();
    return sys::sysFlush(fd_) && earlier;
}

// Same order as Flush, but ends with sysSync; a failed background flush still makes the result
// false.
bool DEFAULTFILEHANDLE::Sync() {
    const bool earlier = SettleEarlierFlush();
    return sys::sysSync(fd_) && earlier;
}

// Holding the mutex keeps this from racing StartFlush while it creates flusher_. With no flusher
// made yet, nothing was requested, so the answer is true.
bool DEFAULTFILEHANDLE::SettleEarlierFlush() {
    std::lock_guard<std::mutex> lock(flusherMutex_);
    return !flusher_ || flusher_->Settle();
}

// The flusher is made once, at the first call, and reused by every later call. Its task captures a
// copy of the descriptor number, not the handle. The destructor joins it before that number is
// closed.
void DEFAULTFILEHANDLE::StartFlush() {
    std::lock_guard<std::mutex> lock(flusherMutex_);
    if (!flusher_) {
        const int fd = fd_;
        flusher_.reset(new (std::nothrow) sys::BackgroundFlush([fd] { return sys::sysFlush(fd); }));
    }
    if (flusher_) {
        flusher_->Request(); // when no thread can be had, the last flush does it all
    }
}
bool DEFAULTFILEHANDLE::TryLock() {
    return sys::sysTryLock(fd_);
}
void DEFAULTFILEHANDLE::StartWriteback(uint64_t offset, uint64_t length) {
    sys::sysStartWriteback(fd_, offset, length);
}

// Hands out the stored entries in their stored order, one per call. Once past the end it keeps
// answering false. A null entry still advances.
bool DEFAULTFILEITERATOR::FindNext(VFS_ENTRY* entry) {
    if (next_ >= entries_.size())
        return false;
    if (entry)
        *entry = entries_[next_];
    ++next_;
    return true;
}

// Asks the owner for the count and the name at every step, so the listing follows the volumes as
// they are at each call. next_ advances only when a name was got. Each entry is a directory of
// size 0 with the fixed time FILETIME_1980.
bool VOLUMEITERATOR::FindNext(VFS_ENTRY* entry) {
    std::string name;
    if (next_ >= owner_->GetVolumeCount() || !owner_->GetVolumeName(next_, &name))
        return false;
    ++next_;
    if (entry) {
        entry->name = std::move(name);
        entry->attributes = ATTR_DIRECTORY;
        entry->time = FILETIME_1980;
        entry->size = 0;
    }
    return true;
}

} // namespace kw::vfs
