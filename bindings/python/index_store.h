// IndexStore: an index the command-line tool opens (a SQLite file or a
// PostgreSQL server), opened from Python. The Python class sonmark.Index
// wraps it; its parts (identify, add and remove, monitor) are bound in files
// of their own.
//
// One store connection serves one call at a time, so a mutex guards the
// store; decoding and fingerprinting happen outside it with the GIL
// released, so threads sharing one index overlap everything but the store's
// own work.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "index/fingerprint_store.h"
#include "index/index_size_cache.h"

namespace sonmark::python {

namespace py = pybind11;

// Any use of a closed index; ValueError to Python.
class IndexClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IndexStore {
public:
    // rate: 0 takes the index's own; create: make the index (at rate, or the
    // default) when there is none.
    IndexStore(const py::object& location, int rate, bool create);

    int rate() const { return rate_; }
    // How the index is named in messages: a server without its password.
    const std::string& displayName() const { return displayName_; }
    bool closed();
    void close();

    // Runs f(store) with the store locked; the caller has released the GIL.
    // A closed index is a ValueError; a store failure a StoreError whose
    // message is sure to hold no password.
    template <typename F>
    auto withStore(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!store_) throwClosed();
        try {
            return f(*store_);
        } catch (const index::StoreError& e) {
            throw index::StoreError(scrubbed(e.what()));
        }
    }

    // withStore for a call that may change the index: the size kept for
    // the threshold is asked again afterwards, whatever happened.
    template <typename F>
    auto changeStore(F&& f) {
        struct Forget {
            index::IndexSizeCache& size;
            ~Forget() { size.invalidate(); }
        } forget{indexSize_};
        return withStore(std::forward<F>(f));
    }

    // Seconds of audio in the index for a query's threshold, from the
    // store (locked by withStore) at most every few seconds and after each
    // change made through this object: queries cost what `sonmark identify`
    // costs, which asks once per run, and give its answers.
    double indexSeconds(index::FingerprintStore& store) { return indexSize_.seconds(store); }

    // Raises the closed error now, before the work of decoding a clip.
    void requireOpen();

    // A track as Python sees it (a dict for sonmark.Track).
    static py::dict trackFields(const index::TrackInfo& track);

private:
    [[noreturn]] void throwClosed() const;
    std::string scrubbed(std::string text) const;

    std::string location_;
    std::string displayName_;
    int rate_ = 0;
    std::mutex mutex_;
    std::unique_ptr<index::FingerprintStore> store_;  // null once closed
    index::IndexSizeCache indexSize_;
};

void bindIndexMatch(py::class_<IndexStore>& index);
void bindIndexChanges(py::class_<IndexStore>& index);
void bindMonitor(py::module_& m, py::class_<IndexStore>& index);

}  // namespace sonmark::python
