// The routes of `sonmark serve`: identification, the catalogue, live
// monitoring and the page, over one index. Each request borrows an open
// store and a library handle from a pool, so requests run in parallel
// without sharing a connection.
#pragma once

#include <memory>
#include <string>

#include "serve/http_server.h"

namespace sonmark::cli {

struct ServiceOptions {
    std::string db;                // the index, as the other commands name it
    std::string writeToken;        // empty: adding and removing tracks is refused
    double maxTrackSeconds = 7200; // longer tracks to add are refused (413)
};

class IdentificationService {
public:
    // Opens the index once to check it; throws index::StoreError naming it.
    explicit IdentificationService(const ServiceOptions& options);
    ~IdentificationService();

    serve::Route route(const serve::HttpRequest& header);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonmark::cli
