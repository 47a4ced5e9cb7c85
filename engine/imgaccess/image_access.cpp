/*
 * Opens an image and serves it as a read-only file tree. CreateImageAccess installs the disk
 * library's read hook once, builds an IMAGE_ACCESS and opens it: first as the older format through
 * an IMAGE_STORE, then as the current one. OpenParts wraps the part store and creates one
 * partition access per part, recording a damage code in place of an access for a part that cannot
 * be opened. Every call that takes a path splits off "\PartitionN" with ParsePartitionPath, and
 * ResolvePath then picks that partition's access before the call is handed on to it; the root
 * listing is built here from partCount_. Iterators and file handles each hold a reference on the
 * image, so the accesses they use outlive them.
 */
#include "engine/imgaccess/image_access.h"

#include "engine/core/errtext.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/partition_info.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

namespace kw::imgaccess {

namespace {

constexpr char kPartitionPrefix[] = "\\Partition";
// The terminator is not counted: the prefix is 10 characters, backslash included.
constexpr size_t kPrefixLength = sizeof kPartitionPrefix - 1;
// The answer to a question about a change file when nobody can be asked: go
// on without it.
constexpr uint32_t kQueryGoOn = 4;

// A directory listing over IMAGE_ACCESS::Enumerate; keeps its image alive.
class IMAGE_ACCESS_ITERATOR final : public IMGACCESS_ITERATOR {
public:
    // The image reference taken here is dropped by the final Release, so the image cannot be
    // destroyed while an iterator still lists it.
    IMAGE_ACCESS_ITERATOR(IMAGE_ACCESS* image, std::string path, uint32_t filter)
        : image_(image), path_(std::move(path)), filter_(filter) {
        image_->AddRef();
    }
    uint32_t AddRef() override { return ++refs_; }
    // The destructor is private, so reaching zero here is the only way an iterator is deleted.
    uint32_t Release() override {
        if (--refs_ != 0)
            return refs_;
        image_->Release();
        delete this;
        return 0;
    }
    bool First(char* name, uint32_t size, uint32_t* attributes, uint64_t* time,
               uint64_t* bytes) override {
        // Resetting the cookie makes First list from the start again, even on an iterator that has
        // already reached the end.
        cookie_ = 0;
        return Next(name, size, attributes, time, bytes);
    }
    bool Next(char* name, uint32_t size, uint32_t* attributes, uint64_t* time,
              uint64_t* bytes) override {
        IMG_ENTRY entry;
        uint32_t at = cookie_; // where the entry delivered now was asked for
        // Skips entries whose attributes share no bit with filter_; with filter 0x10, for example,
        // a file whose attributes are 0x20 is passed over. A cookie of 0 ends the loop whatever
        // the filter is.
        do {
            at = cookie_;
            entry = IMG_ENTRY{};
            cookie_ = image_->Enumerate(cookie_, path_.c_str(), &entry);
        } while (cookie_ != 0 && filter_ != 0 && (entry.attributes & filter_) == 0);
        // A cookie of 0 means that no entry came back, at the end of the list or on a failure; the
        // image's LastListingError tells which.
        if (cookie_ == 0)
            return false;
        if (!CopyName(entry.name, name, size)) {
            // Rewinding to the cookie that produced this entry makes the next Next enumerate the
            // same entry again.
            cookie_ = at; // a call with room for the name delivers it
            image_->NoteNameTooLong();
            return false;
        }
        if (attributes != nullptr)
            *attributes = entry.attributes;
        if (time != nullptr && entry.hasTime)
            *time = entry.time;
        if (bytes != nullptr)
            *bytes = entry.size;
        return true;
    }

private:
    ~IMAGE_ACCESS_ITERATOR() = default;
    uint32_t refs_ = 1;
    IMAGE_ACCESS* image_;
    std::string path_;
    uint32_t filter_; // 0 all entries, else attribute bits an entry must have one of
    // The cookie for the next Enumerate call; it is 0 both before First and after the end.
    uint32_t cookie_ = 0;
};

// An open file of a partition; keeps its image (and so its partition
// access) alive while it exists.
class IMAGE_ACCESS_FILEHANDLE final : public IMGACCESS_FILEHANDLE {
public:
    IMAGE_ACCESS_FILEHANDLE(IMAGE_ACCESS* image, KWIPART_ACCESS* access)
        : image_(image), access_(access) {
        image_->AddRef();
    }
    // The result is kept so that GetLastError can report a failed open.
    kwRet Open(const std::string& rest) {
        error_ = access_->OpenFile(rest.c_str(), &file_);
        return error_;
    }
    uint32_t AddRef() override { return ++refs_; }
    // The file is closed by the first Release, as callers expect; the
    // object itself lives on while referenced.
    uint32_t Release() override {
        if (file_ != nullptr) {
            access_->CloseFile(file_);
            file_ = nullptr;
        }
        if (--refs_ != 0)
            return refs_;
        image_->Release();
        delete this;
        return 0;
    }
    // Answers 0 once the first Release has closed the file.
    uint64_t GetSize() override { return file_ != nullptr ? file_->GetSize() : 0; }
    bool Read(void* buffer, uint32_t count, uint32_t* done) override {
        if (done != nullptr)
            *done = 0;
        if (file_ == nullptr) {
            error_ = ERR_BAD_HANDLE;
            return false;
        }
        // ReadFile returns only a code, so a success is reported as the whole count having been
        // read.
        error_ = access_->ReadFile(file_, buffer, count);
        if (error_ == KW_OK && done != nullptr)
            *done = count;
        return error_ == KW_OK;
    }
    uint32_t GetLastError() override { return error_; }
    bool GetTimes(kwtime::FILE_TIMES* times) override {
        return file_ != nullptr && times != nullptr && file_->GetTimes(times);
    }

private:
    ~IMAGE_ACCESS_FILEHANDLE() = default;
    uint32_t refs_ = 1;
    IMAGE_ACCESS* image_;
    KWIPART_ACCESS* access_; // owned by image_
    PART_FILE* file_ = nullptr;
    kwRet error_ = KW_OK;
};

// Set by the first CreateImageAccess; the hook then stays installed for the rest of the run.
bool gHookInstalled = false;

} // namespace

// A null buffer counts as success. The name needs one byte more than its length: "abc" fits size 4
// but fails with size 3, leaving an empty text.
bool CopyName(const std::string& text, char* buffer, uint32_t size) {
    if (buffer == nullptr)
        return true;
    if (text.size() >= size) {
        CopyText("", buffer, size);
        return false;
    }
    CopyText(text.c_str(), buffer, size);
    return true;
}

// Everything after the copied text is zero-filled. For example, "hello" into 4 bytes gives "hel"
// and a zero.
void CopyText(const char* text, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0)
        return;
    const size_t n = std::min<size_t>(std::strlen(text), size - 1);
    std::memcpy(buffer, text, n);
    std::memset(buffer + n, 0, size - n);
}

// *index is zeroed first, so a failed parse leaves 0 behind.
kwRet ParsePartitionPath(const char* path, uint32_t* index, std::string* rest) {
    *index = 0;
    if (path == nullptr || strncasecmp(path, kPartitionPrefix, kPrefixLength) != 0)
        return ERR_INVALID_PATH;
    const char* p = path + kPrefixLength;
    uint64_t value = 0;
    bool overflow = false;
    // Past UINT32_MAX the value is held there and flagged, so a long run of digits cannot wrap the
    // 64-bit accumulator: "\Partition4294967295" parses, while "\Partition4294967296" fails as not
    // found.
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        overflow = overflow || value > UINT32_MAX;
        value = overflow ? UINT32_MAX : value;
    }
    // The form is checked before the overflow, so "\Partition1a" and overlong digits followed by
    // junk both fail as an invalid path.
    if (*p != '\0' && *p != '\\')
        return ERR_INVALID_PATH;
    if (overflow)
        return ERR_FILE_NOT_FOUND;
    *index = static_cast<uint32_t>(value);
    if (rest != nullptr)
        *rest = *p == '\0' ? std::string("\\") : std::string(p);
    return KW_OK;
}

IMAGE_ACCESS::IMAGE_ACCESS(const char* imagePath, const char* changeFile,
                           IMGACCESS_UI_CALLBACK* callback)
    : callback_(callback), imagePath_(imagePath != nullptr ? imagePath : ""),
      changeFile_(changeFile != nullptr ? changeFile : "") {}

IMAGE_ACCESS::~IMAGE_ACCESS() {
    // Partition accesses first: their file systems read through the store.
    for (KWIPART_ACCESS*& access : parts_) {
        delete access;
        access = nullptr;
    }
    if (store_ != nullptr)
        store_->Release();
}

uint32_t IMAGE_ACCESS::Release() {
    if (--refs_ != 0)
        return refs_;
    delete this;
    return 0;
}

kwRet IMAGE_ACCESS::Open() {
    int32_t error = 0;
    IMAGE_STORE* image = ImageStoreOpenReadOnly(imagePath_.c_str(), callback_, &error);
    if (image != nullptr) {
        const kwRet rc = OpenOlder(image);
        // The reference from ImageStoreOpenReadOnly is dropped whether or not OpenOlder succeeded.
        image->Release(); // the adapter and the accesses hold their own references
        return rc;
    }
    // A cancelled prompt ends the open; anything else may be the current format.
    return error == static_cast<int32_t>(ERR_USER_CANCEL) ? ERR_USER_CANCEL : OpenCurrent();
}

kwRet IMAGE_ACCESS::OpenOlder(IMAGE_STORE* image) {
    int32_t error = 0;
    PART_STORE* store = PartStoreLegacyUseImageStore(image, callback_, &error);
    // A null store with no error code is still a failure, reported as ERR_IMG_OPEN.
    if (store == nullptr)
        return error != 0 ? static_cast<kwRet>(error) : ERR_IMG_OPEN;
    return OpenParts(store, image);
}

kwRet IMAGE_ACCESS::OpenCurrent() {
    int32_t error = 0;
    PART_STORE* store = PartStoreOpenReadOnly(imagePath_.c_str(), callback_, &error);
    if (store == nullptr)
        return error != 0 ? static_cast<kwRet>(error) : ERR_IMG_OPEN;
    return OpenParts(store, nullptr);
}

kwRet IMAGE_ACCESS::OpenParts(PART_STORE* store, IMAGE_STORE* image) {
    store_ = SHARED_PART_STORE::Wrap(store);
    if (store_ == nullptr)
        return ERR_IMG_NO_MEMORY;
    // Older-format accesses get this object as their callback only when the editor supplied one;
    // otherwise they get null.
    PARTACCESS_UI_CALLBACK* own = callback_ != nullptr ? this : nullptr;
    const uint32_t count = store_->GetPartCount();
    kwRet rc = KW_OK;
    // Stops at 12 parts even when the store holds more, and at the first failure that is not
    // recorded as damage.
    for (uint32_t i = 0; i < count && i < IMGACCESS_MAX_PARTITIONS && rc == KW_OK; ++i) {
        // Counted before the part is opened, so a damaged part is still listed. If part 1 of 3
        // fails with an unlisted code, partCount_ is 2 and that code ends the open.
        partCount_ = i + 1;
        rc = static_cast<kwRet>(store_->SelectPart(i));
        // A part that fails its checks, or whose bytes lie on a volume of the
        // set that is missing, cut short or unreadable, is listed; the others
        // open as before.
        if (rc == ERR_IMG_INVALID ||
            (image == nullptr && (rc == ERR_IMG_NOT_FOUND || rc == ERR_IMG_READ))) {
            // ERR_IMG_INVALID is recorded as damage for both formats; a missing or unreadable
            // volume is recorded only for the current format.
            damage_[i] = rc;
            rc = KW_OK;
            continue;
        }
        if (rc == KW_OK)
            parts_[i] = image != nullptr ? CreateOldPartAccess(store_, i, image, own, &rc)
                                         : CreatePartAccess(store_, i, &rc);
        if (rc == KW_OK)
            rc = parts_[i]->Open(image != nullptr ? changeFile_.c_str() : nullptr);
        // An older-format partition whose opening reaches a file of the set
        // that is missing is listed and answers why; the others open.
        if (image != nullptr && (rc == ERR_IMG_OPEN || rc == ERR_IMG_NOT_FOUND)) {
            if (rc == ERR_IMG_OPEN)
                damageFile_[i] = UnopenedFileOf(image);
            delete parts_[i];
            parts_[i] = nullptr;
            damage_[i] = rc;
            rc = KW_OK;
        }
    }
    // A code other than 0 here makes CreateImageAccess release the image.
    return rc;
}

std::string ImageFailureText(kwRet rc, const std::string& missingFile) {
    std::string text = kwGetErrorTextA(rc);
    // The path is appended only for ERR_IMG_OPEN and only when it is known.
    if (rc == ERR_IMG_OPEN && !missingFile.empty())
        text += " Missing file: " + missingFile;
    return text;
}

std::string IMAGE_ACCESS::MissingFileOf(const char* path) const {
    uint32_t index = 0;
    // An unparsable path, or an index beyond the listed partitions, has no missing file.
    if (ParsePartitionPath(path, &index, nullptr) != KW_OK || index >= partCount_)
        return std::string();
    if (parts_[index] == nullptr)
        return damage_[index] == ERR_IMG_OPEN ? damageFile_[index] : std::string();
    return parts_[index]->MissingFileMet();
}

// The editor's callback carries no text with its question (its slot has no
// room for a pointer); the code says what went wrong.
uint32_t IMAGE_ACCESS::Query(uint32_t code, const char*) {
    // Without an editor callback, the answer is to go on.
    return callback_ != nullptr ? callback_->Query(code, 0) : kQueryGoOn;
}

bool IMAGE_ACCESS::Progress(uint32_t low, uint32_t high, uint32_t current) {
    // Without a callback, progress always continues; a callback answer of 0 stops it.
    return callback_ == nullptr || callback_->Progress(low, high, current) != 0;
}

bool IMAGE_ACCESS::EndProgress() {
    return callback_ == nullptr || callback_->EndProgress() != 0;
}

kwRet IMAGE_ACCESS::ResolvePath(const char* path, KWIPART_ACCESS** access, std::string* rest) {
    *access = nullptr;
    uint32_t index = 0;
    kwRet rc = ParsePartitionPath(path, &index, rest);
    if (rc != KW_OK)
        return rc;
    KWIPART_ACCESS* found = Access(index);
    // A listed but damaged partition answers with its damage code. Any other index without an
    // access, such as 5 when 3 parts are listed, answers file-not-found.
    if (found == nullptr)
        return index < partCount_ && damage_[index] != KW_OK ? damage_[index] : ERR_FILE_NOT_FOUND;
    // Called on every resolve, not only the first; if it fails, no access is handed out.
    rc = found->BuildUsedMap();
    if (rc != KW_OK)
        return rc;
    *access = found;
    return KW_OK;
}

uint32_t IMAGE_ACCESS::Enumerate(uint32_t cookie, const char* path, IMG_ENTRY* entry) {
    // The root listing uses the part index as its cookie and includes damaged partitions. With 3
    // parts, cookies 0 to 2 give Partition0 to Partition2 and return 1 to 3; cookie 3 returns 0.
    // This path does not update lastListing_.
    if (std::strcmp(path, "\\") == 0) {
        if (cookie >= partCount_)
            return 0;
        entry->name = "Partition" + std::to_string(cookie);
        entry->attributes = IMGACCESS_ATTR_PARTITION;
        entry->size = 0;
        entry->hasTime = false;
        return cookie + 1;
    }
    KWIPART_ACCESS* access = nullptr;
    std::string rest;
    // The resolve failure is recorded; on success the access records why its own listing ended in
    // the same field.
    lastListing_ = ResolvePath(path, &access, &rest);
    return lastListing_ == KW_OK ? access->Enumerate(cookie, rest.c_str(), entry, &lastListing_)
                                 : 0;
}

IMGACCESS_ITERATOR* IMAGE_ACCESS::Find(const char* path, uint32_t filter, char* name, uint32_t size,
                                       uint32_t* attributes, uint64_t* time, uint64_t* bytes) {
    // Clearing the name first means every null return leaves an empty name.
    CopyText("", name, size);
    if (path == nullptr)
        return nullptr;
    auto* it = new (std::nothrow) IMAGE_ACCESS_ITERATOR(this, path, filter);
    if (it == nullptr)
        return nullptr;
    if (!it->First(name, size, attributes, time, bytes)) {
        // Releasing the iterator's only reference deletes it and drops its image reference.
        it->Release();
        return nullptr;
    }
    return it;
}

IMGACCESS_ITERATOR* IMAGE_ACCESS::FindFirst(const char* path, char* name, uint32_t size,
                                            uint32_t* attributes, uint64_t* time, uint64_t* bytes) {
    return Find(path, 0, name, size, attributes, time, bytes);
}

IMGACCESS_ITERATOR* IMAGE_ACCESS::FindFirstDirectory(const char* path, char* name, uint32_t size,
                                                     uint32_t* attributes, uint64_t* time) {
    return Find(path, IMGACCESS_ATTR_DIRECTORY, name, size, attributes, time, nullptr);
}

uint32_t IMAGE_ACCESS::GetFileInfo(const char* path, char* name, uint32_t size,
                                   uint32_t* attributes, uint64_t* time, uint64_t* bytes) {
    CopyText("", name, size);
    // "\Partition0\Docs\a.txt" splits into the directory "\Partition0\Docs\" and the name "a.txt";
    // "\Partition0" looks itself up in the root listing. A path that ends in a backslash, or that
    // has none, finds nothing.
    const char* slash = path != nullptr ? std::strrchr(path, '\\') : nullptr;
    if (slash == nullptr || slash[1] == '\0')
        return 0;
    const std::string directory(path, static_cast<size_t>(slash - path + 1));
    // The entry of that very name; one whose name differs in case alone only
    // when there is none (names that differ in case alone are other files).
    IMG_ENTRY entry, found;
    bool match = false, exact = false;
    for (uint32_t cookie = 0; !exact;) {
        entry = IMG_ENTRY{};
        if ((cookie = Enumerate(cookie, directory.c_str(), &entry)) == 0)
            break;
        exact = entry.name == slash + 1;
        // Only the first match that differs in case is kept, and an exact match found later
        // replaces it and ends the scan.
        if (exact || (!match && strcasecmp(entry.name.c_str(), slash + 1) == 0)) {
            found = std::move(entry);
            match = true;
        }
    }
    if (!match)
        return 0;
    entry = std::move(found);
    if (!CopyName(entry.name, name, size)) {
        // Recorded in lastListing_, so LastListingError tells a name too long for the buffer apart
        // from a missing entry.
        NoteNameTooLong();
        return 0;
    }
    if (attributes != nullptr)
        *attributes = entry.attributes;
    if (time != nullptr && entry.hasTime)
        *time = entry.time; // root entries carry no time
    if (bytes != nullptr)
        *bytes = entry.size;
    return 1;
}

IMGACCESS_FILEHANDLE* IMAGE_ACCESS::OpenFile(const char* path) {
    KWIPART_ACCESS* access = nullptr;
    std::string rest;
    // openError_ is written on every call, so a successful OpenFile resets it to 0.
    openError_ = path == nullptr ? ERR_BAD_POINTER : ResolvePath(path, &access, &rest);
    if (openError_ != KW_OK)
        return nullptr;
    auto* handle = new (std::nothrow) IMAGE_ACCESS_FILEHANDLE(this, access);
    if (handle == nullptr) {
        openError_ = ERR_NO_MEMORY;
        return nullptr;
    }
    openError_ = handle->Open(rest);
    if (openError_ != KW_OK) {
        // With no file open, this Release only drops the handle and its image reference.
        handle->Release();
        return nullptr;
    }
    return handle;
}

uint32_t IMAGE_ACCESS::GetDisplayName(const char* path, char* text, uint32_t size) {
    CopyText("", text, size);
    KWIPART_ACCESS* access = nullptr;
    std::string rest;
    uint32_t index = 0;
    // A damaged partition answers without a resolve, since it has no access to ask.
    if (path != nullptr && ParsePartitionPath(path, &index, nullptr) == KW_OK &&
        index < partCount_ && damage_[index] != KW_OK) {
        CopyText("*: (Damaged)", text, size); // its record cannot be trusted for a name
        return 1;
    }
    if (path == nullptr || ResolvePath(path, &access, &rest) != KW_OK)
        return 0;
    // The drive letter and the part name are read from the store's selected part, so that part
    // must be this partition; the shared store is left with it selected.
    if (store_->SelectPart(access->GetPartIndex()) != 0)
        return 0;
    // Only the low byte holds the letter, and 0 means none. For example, letter 'C' with an empty
    // name gives "C: (No name)".
    uint32_t letter = store_->GetDriveLetter() & 0xFF;
    // Zeroed so that a name the store does not write reads as empty; 64 bytes hold the 37
    // characters of the longest display text.
    char name[33] = {};
    store_->GetPartName(name, sizeof name);
    char display[64];
    std::snprintf(display, sizeof display, "%c: (%s)",
                  letter != 0 ? static_cast<char>(letter) : '*',
                  name[0] != '\0' ? name : "No name");
    CopyText(display, text, size);
    return 1;
}

uint32_t IMAGE_ACCESS::GetPartitionIndex(const char* path, uint32_t* index) {
    uint32_t value = 0;
    kwRet rc = ParsePartitionPath(path, &value, nullptr);
    if (index != nullptr)
        *index = rc == KW_OK ? value : 0;
    return rc;
}

uint32_t IMAGE_ACCESS::SaveChanges(const char* path) {
    return SavePartitionChangesTo(path, changeFile_.c_str());
}

uint32_t IMAGE_ACCESS::SaveAllChanges() {
    return SaveAllChangesTo(changeFile_.c_str());
}

uint32_t IMAGE_ACCESS::SavePartitionChangesTo(const char* path, const char* changeFile) {
    KWIPART_ACCESS* access = nullptr;
    std::string rest;
    // A null path is answered as an invalid path; a damaged partition answers with its damage code
    // through ResolvePath.
    kwRet rc = path != nullptr ? ResolvePath(path, &access, &rest) : ERR_INVALID_PATH;
    return rc != KW_OK ? rc : access->SaveChanges(changeFile);
}

uint32_t IMAGE_ACCESS::SaveAllChangesTo(const char* changeFile) {
    for (uint32_t i = 0; i < partCount_; ++i) {
        if (parts_[i] == nullptr)
            continue; // a damaged partition has no changes
        // The first failure ends the loop; partitions saved before it stay saved.
        kwRet rc = parts_[i]->SaveChanges(changeFile);
        if (rc != KW_OK)
            return rc;
    }
    return KW_OK;
}

} // namespace kw::imgaccess

IMGACCESS* CreateImageAccess(const char* imagePath, const char* changeFile,
                             IMGACCESS_UI_CALLBACK* callback, uint32_t* code) {
    uint32_t ignored = 0;
    // Pointing code at a local lets the writes below skip null checks.
    code = code != nullptr ? code : &ignored;
    // Installed before the open, so the hook stays in place even when this open fails.
    if (!kw::imgaccess::gHookInstalled) {
        kwSetKwiPhyRead(kwiPhyRead);
        kwSetUseKwiPhyRead(1);
        kw::imgaccess::gHookInstalled = true;
    }
    auto* image = new (std::nothrow) kw::imgaccess::IMAGE_ACCESS(imagePath, changeFile, callback);
    if (image == nullptr) {
        *code = ERR_IMG_NO_MEMORY;
        return nullptr;
    }
    *code = image->Open();
    if (*code != KW_OK) {
        // The image still holds only its creator's reference, so this Release deletes it.
        image->Release();
        return nullptr;
    }
    return image;
}
