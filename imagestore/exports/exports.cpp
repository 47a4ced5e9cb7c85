// The twelve entry points of libkwvaults.so. Each runs one whole request and
// never lets an exception out: a failed allocation becomes 1806.
#include "kwvaults.h"

#include "imagestore/legacy/legacy_open.h"
#include "imagestore/partstore/part_store.h"
#include "imagestore/partstore/part_store_api.h"
#include "imagestore/partstore/password_value.h"
#include "imagestore/partstore/shield.h"
#include "imagestore/store_error.h"
#include "platform/vfs/vfs.h"

namespace {

using kw::partstore::Shield;

// Callers may pass a null error pointer when they don't want the code; the code is then dropped
// and only the returned object tells success.
void Report(int32_t* error, int32_t code) {
    if (error != nullptr) {
        *error = code;
    }
}

// Joins the two 32-bit halves into one 64-bit volume limit, e.g. high 1 and low 0 give 4294967296.
uint64_t VolumeLimit(uint32_t low, uint32_t high) {
    return uint64_t(high) << 32 | low;
}

// Runs `body` (which sets `code`) and answers the object it makes; an
// escaping exception becomes the code Shield gives it and the answer null.
template <typename Body> auto Guarded(int32_t& code, Body body) -> decltype(body()) {
    // Starts null so that an exception thrown before `body` returns leaves the answer null.
    decltype(body()) result = nullptr;
    const int32_t thrown = Shield([&] {
        result = body();
        // Shield only answers something other than kStoreOk when an exception escapes, because the
        // body itself always reports success here and puts its real outcome in `code`.
        return kwv::kStoreOk;
    });
    // Only an escaped exception overwrites `code`; otherwise the code `body` set stands.
    if (thrown != kwv::kStoreOk) {
        code = thrown;
    }
    return result;
}

} // namespace

KWVAULTS_API uint32_t ConvertPasswordString(const char* text) {
    return kw::partstore::PasswordValue(text);
}

KWVAULTS_API IMAGE_STORE* ImageStoreOpenReadOnly(const char* path, MEDIA_CHANGE_CALLBACK* callback,
                                                 int32_t* error) {
    int32_t code = 0;
    IMAGE_STORE* store =
        Guarded(code, [&] { return kw::legacy::openImageStore(path, callback, code); });
    Report(error, code);
    return store;
}

KWVAULTS_API PART_STORE* PartStoreCreateNew(const char* path, const char16_t* password,
                                            uint32_t limitLow, uint32_t limitHigh, uint32_t flags,
                                            MEDIA_CHANGE_CALLBACK* callback, int32_t* error) {
    int32_t code = 0;
    PART_STORE* store = Guarded(code, [&] {
        // An exception here leaves a null store, even if CreateImage had partly run and set `code`
        // first.
        return kw::partstore::CreateImage(path, password, VolumeLimit(limitLow, limitHigh), flags,
                                          callback, code);
    });
    Report(error, code);
    return store;
}

KWVAULTS_API int32_t PartStoreDelete(const char* path, MEDIA_CHANGE_CALLBACK* callback) {
    // Answers DeleteImageSet's code, or the code Shield gives an escaping exception.
    return Shield([&] { return kw::partstore::DeleteImageSet(path, callback); });
}

KWVAULTS_API PART_STORE*
PartStoreLegacyUseImageStore(IMAGE_STORE* store, MEDIA_CHANGE_CALLBACK* callback, int32_t* error) {
    int32_t code = 0;
    PART_STORE* result =
        Guarded(code, [&] { return kw::legacy::wrapImageStore(store, callback, code); });
    Report(error, code);
    return result;
}

KWVAULTS_API PART_STORE* PartStoreOpenReadOnly(const char* path, MEDIA_CHANGE_CALLBACK* callback,
                                               int32_t* error) {
    int32_t code = 0;
    PART_STORE* store = Guarded(code, [&]() -> PART_STORE* {
        PART_STORE* current = kw::partstore::OpenForReading(path, callback, code);
        // Falls back to the older-format reader only when the current reader found nothing, called
        // the file invalid, and the path does not hold the current format. Other failures, such as
        // a file that cannot be opened, are answered as they are.
        if (current != nullptr || code != kwv::kStoreInvalid ||
            kw::partstore::HoldsCurrentFormat(path)) {
            return current;
        }
        // The older-format opener sets `code` again, so the first attempt's kStoreInvalid does not
        // survive a successful fallback.
        return kw::legacy::openAsPartStore(path, callback, code);
    });
    Report(error, code);
    return store;
}

KWVAULTS_API PART_STORE* PartStoreOpenWriteOnly(const char* path, uint32_t limitLow,
                                                uint32_t limitHigh, MEDIA_CHANGE_CALLBACK* callback,
                                                int32_t* error) {
    int32_t code = 0;
    PART_STORE* store = Guarded(code, [&] {
        return kw::partstore::OpenForAppend(path, VolumeLimit(limitLow, limitHigh), callback, code);
    });
    Report(error, code);
    return store;
}

KWVAULTS_API int32_t PartStoreVerify(const char* path, MEDIA_CHANGE_CALLBACK* callback) {
    return Shield([&] { return kw::partstore::VerifyImageChunks(path, callback); });
}

KWVAULTS_API int32_t PartStoreVerifyData(const char* path, MEDIA_CHANGE_CALLBACK* callback) {
    return Shield([&]() -> int32_t {
        bool opened = false;
        const int32_t code = kw::partstore::VerifyImageData(path, callback, opened);
        // Same fallback rule as opening: the older-format check runs only when the current
        // verifier never opened the image and reported it invalid.
        if (!opened && code == kwv::kStoreInvalid && !kw::partstore::HoldsCurrentFormat(path)) {
            return kw::legacy::verifyImageData(path, callback);
        }
        return code;
    });
}

KWVAULTS_API int32_t PartStoreHintReads(PART_STORE* store, const KW_STREAM_SPAN* spans,
                                        uint32_t count) {
    return Shield([&]() -> int32_t {
        // Stores that are not a PartStore give a null cast; hints to them are ignored and answer
        // kStoreOk.
        auto* own = dynamic_cast<kw::partstore::PartStore*>(store);
        // A null span list with a nonzero count is also ignored rather than passed on.
        return own != nullptr && (spans != nullptr || count == 0) ? own->HintReads(spans, count)
                                                                  : kwv::kStoreOk;
    });
}

KWVAULTS_API int32_t PartStoreRestorePart(PART_STORE* store, uint32_t index, const char* path) {
    return Shield([&]() -> int32_t {
        auto* own = dynamic_cast<kw::partstore::PartStore*>(store);
        // Unlike hints, a restore on a store that is not a PartStore is refused with
        // kStoreNotSupported.
        return own != nullptr ? own->RestorePart(index, path) : kwv::kStoreNotSupported;
    });
}

KWVAULTS_API int32_t PartStoreUseProvider(kw::vfs::FILESYSEXTENDER* provider, uint32_t use) {
    // A null provider is refused before the shared vfs instance is touched; any nonzero `use` adds
    // it and zero removes it.
    if (provider == nullptr) {
        return kwv::kStoreBadArgument;
    }
    if (use != 0) {
        kw::vfs::vfsInstance().AddExtender(provider);
    } else {
        kw::vfs::vfsInstance().RemoveExtender(provider);
    }
    return kwv::kStoreOk;
}
