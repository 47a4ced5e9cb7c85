/*
 * Opens an older-format image by path as an IMAGE_STORE, wraps an IMAGE_STORE in the read-only
 * LEGACY_PART_STORE adapter, chains the two, and runs the data check through that adapter. Each
 * function reports its outcome through the error out-parameter and returns null on failure,
 * releasing whatever it created. openAsPartStore drops its own reference to the store once
 * wrapping is done, so on success the store lives on only through the reference the adapter owns.
 */
#include "imagestore/legacy/legacy_open.h"

#include "imagestore/legacy/image_store_reader.h"
#include "imagestore/legacy/legacy_part_store.h"
#include "imagestore/partstore/shield.h"

#include <new>

namespace kw::legacy {

IMAGE_STORE* openImageStore(const char* path, MEDIA_CHANGE_CALLBACK* callback, int32_t& error) {
    if (path == nullptr) {
        error = kwv::kStoreCannotOpen;
        return nullptr;
    }
    // The allocation is nothrow, so running out of memory here becomes kStoreNoMemory rather than
    // an exception.
    auto* store = new (std::nothrow) IMAGE_STORE_READER(path, callback);
    if (store == nullptr) {
        error = kwv::kStoreNoMemory;
        return nullptr;
    }
    // An opening that runs short of memory releases the store too.
    error = kw::partstore::Shield([&] { return store->Open(); });
    if (error != kwv::kStoreOk) {
        // Release, not delete: the store starts with one reference (refs_ = 1), and dropping it
        // ends the store.
        store->Release();
        return nullptr;
    }
    return store;
}

PART_STORE* wrapImageStore(IMAGE_STORE* store, MEDIA_CHANGE_CALLBACK* callback, int32_t& error) {
    if (store == nullptr) {
        // A null store is answered with kStoreNotSupported, while openImageStore answers a null
        // path with kStoreCannotOpen.
        error = kwv::kStoreNotSupported;
        return nullptr;
    }
    auto* adapter = new (std::nothrow) LEGACY_PART_STORE(store, callback);
    if (adapter == nullptr) {
        error = kwv::kStoreOutOfMemory;
        return nullptr;
    }
    error = kw::partstore::Shield([&] { return adapter->Open(); });
    if (error != kwv::kStoreOk) {
        adapter->Release();
        return nullptr;
    }
    return adapter;
}

PART_STORE* openAsPartStore(const char* path, MEDIA_CHANGE_CALLBACK* callback, int32_t& error) {
    IMAGE_STORE* store = openImageStore(path, callback, error);
    if (store == nullptr)
        return nullptr;
    PART_STORE* adapter = wrapImageStore(store, callback, error);
    // This reference is dropped whether or not wrapping succeeded; error already holds
    // wrapImageStore's result.
    store->Release();
    return adapter;
}

int32_t verifyImageData(const char* path, MEDIA_CHANGE_CALLBACK* callback) {
    int32_t error = kwv::kStoreOk;
    PART_STORE* adapter = openAsPartStore(path, callback, error);
    if (adapter == nullptr)
        return error;
    error = verifyLegacyData(adapter, callback);
    // Released after the check whatever its result, so a failed check still frees the adapter and,
    // through it, the store.
    adapter->Release();
    return error;
}

} // namespace kw::legacy
