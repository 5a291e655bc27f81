// Settings of the whole library that its owner (and tests) set and the sending thread and the
// crash report read, each on its own schedule.
#pragma once

#include <atomic>

#ifndef QUILLMARK_BATCH_WINDOW_MS
#define QUILLMARK_BATCH_WINDOW_MS 1000
#endif
#include <mutex>

#include "insight/vesk2Performance.h"
#include "transport/remoteSettings.h"
#include "util/tlsTrust.h"

class ProcessSettings {
public:
    // Sending held back until the application starts it (delayed start).
    std::atomic<bool> holdRecords{false};
    // Whether HTTPS checks the collector's certificate and host name (build option
    // QUILLMARK_TLS_VERIFY; off accepts a self-signed collector).
    std::atomic<bool> verifyTls{QUILLMARK_TLS_VERIFY != 0};
    // Whom HTTPS trusts while checks are on: the build's settings unless replaced (tests pin
    // their collector's certificate). A trust set here must outlive every transport.
    std::atomic<const TlsTrust*> tlsTrust{&builtInTlsTrust()};
    // How long the sending thread gathers records before a request (build option
    // QUILLMARK_BATCH_WINDOW_MS; 0 sends what is queued at once). A full batch goes at once.
    std::atomic<int> batchWindowMs{QUILLMARK_BATCH_WINDOW_MS};

    RemoteSettings::Endpoints settingsEndpoints() const {
        std::lock_guard lock(m_mutex);
        return m_endpoints;
    }
    void setSettingsEndpoints(const RemoteSettings::Endpoints& endpoints) {
        std::lock_guard lock(m_mutex);
        m_endpoints = endpoints;
    }

    // How long the measuring thread's fetches may take (tests shorten them).
    vesk2Performance::FetchBounds insightFetchBounds() const {
        std::lock_guard lock(m_mutex);
        return m_fetchBounds;
    }
    void setInsightFetchBounds(const vesk2Performance::FetchBounds& bounds) {
        std::lock_guard lock(m_mutex);
        m_fetchBounds = bounds;
    }

private:
    mutable std::mutex m_mutex;
    RemoteSettings::Endpoints m_endpoints = RemoteSettings::builtInEndpoints();
    vesk2Performance::FetchBounds m_fetchBounds;
};
