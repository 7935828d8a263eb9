/*
 * Opens an index for Python, guards its lifetime and registers the class that the other bindings
 * extend. The constructor settles the sample rate, and the store then stays open until close()
 * drops it under the mutex. Messages use the display name, because the location itself may carry a
 * password.
 */
#include "index_store.h"

#include "bindings.h"
#include "index/connection_string.h"
#include "index/store_open.h"
#include "audio/analysis_rate.h"
#include "python_path.h"

namespace sonmark::python {

// displayName_ is built from location_, so the class must declare location_ first: members are
// initialised in declaration order.
IndexStore::IndexStore(const py::object& location, int rate, bool create)
    : location_(pathArgument(location, false)), displayName_(index::redactedConnection(location_)) {
    if (rate != 0) checkedRate(rate);
    py::gil_scoped_release unlocked;
    try {
        // With create, a rate of 0 becomes the default analysis rate; without it, createAtRate is
        // 0 whatever rate was given.
        store_ = index::openStore(location_, {.createAtRate = create ? (rate ? rate : audio::kDefaultAnalysisRate) : 0});
    } catch (const index::StoreError& e) {
        throw index::StoreError(scrubbed(e.what()));
    }
    rate_ = store_->settings().sampleRate;
    if (rate != 0 && rate != rate_) {
        store_.reset();
        throw index::StoreError(displayName_ + ": the index was built at " + std::to_string(rate_) +
                                " samples per second, not " + std::to_string(rate) +
                                "; fingerprints only compare when made at one rate");
    }
}

bool IndexStore::closed() {
    // Waits with the GIL held, so a holder of mutex_ must not wait for the GIL.
    std::lock_guard<std::mutex> lock(mutex_);
    return store_ == nullptr;
}

void IndexStore::close() {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> lock(mutex_);
    store_.reset();
}

void IndexStore::requireOpen() {
    // The lock ends on return, so this shows only that the index was open at that moment.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_) throwClosed();
}

void IndexStore::throwClosed() const {
    // Thrown with the GIL released by some callers: a C++ exception, made
    // a ValueError once the GIL is held again.
    throw IndexClosed(displayName_ + ": the index is closed");
}

// The stores name servers without their passwords already; this is the last
// guard, for a message that quotes the server's own words.
std::string IndexStore::scrubbed(std::string text) const {
    if (!index::isPostgresLocation(location_)) return text;
    text = index::scrubPassword(std::move(text), location_);
    try {
        text = index::scrubPassword(std::move(text), index::resolveConnection(location_));
    } catch (const index::StoreError&) {
        // No connection string to take a password from.
    }
    return text;
}

// Builds Python objects, so the GIL must be held; tracks() copies the list out of the store first.
py::dict IndexStore::trackFields(const index::TrackInfo& t) {
    py::dict d;
    d["id"] = t.id;
    d["path"] = pathText(t.meta.path);
    d["title"] = tagText(t.meta.title);
    d["artist"] = tagText(t.meta.artist);
    d["duration_seconds"] = t.meta.durationSeconds;
    d["records"] = t.recordCount;
    return d;
}

void bindIndex(py::module_& m) {
    // The class must exist before the calls below, which add their methods to this same object.
    py::class_<IndexStore> index(m, "IndexStore", "An index the command-line tool opens; use sonmark.Index.");
    index.def(py::init<const py::object&, int, bool>(), py::arg("location"), py::arg("rate") = 0,
              py::arg("create") = false)
        .def_property_readonly("rate", &IndexStore::rate)
        .def_property_readonly("name", [](const IndexStore& s) { return pathText(s.displayName()); })
        .def_property_readonly("closed", &IndexStore::closed)
        .def("close", &IndexStore::close);
    bindIndexMatch(index);
    bindIndexChanges(index);
    bindMonitor(m, index);
}

}  // namespace sonmark::python
