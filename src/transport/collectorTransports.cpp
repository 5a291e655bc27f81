#include "transport/collectorTransports.h"

#include "transport/httpsTransport.h"
#include "transport/plainHttp.h"

SchemeTransport::SchemeTransport(const ProcessSettings& settings) : m_settings(settings) {}

SchemeTransport::~SchemeTransport() = default;

CollectorAnswer SchemeTransport::exchange(const CollectorRequest& request,
                                          const ExchangeDeadline& deadline) {
    if (!request.target.https) {
        if (!m_plain) m_plain = std::make_unique<plainHttp::PlainHttpTransport>();
        return m_plain->exchange(request, deadline);
    }
    const TlsTrust* trust = m_settings.verifyTls ? m_settings.tlsTrust.load() : nullptr;
    if (!m_https || m_httpsTrust != trust) {
        m_https = std::make_unique<HttpsTransport>(trust);
        m_httpsTrust = trust;
    }
    return m_https->exchange(request, deadline);
}

TransportFactory schemeTransports(const ProcessSettings& settings) {
    return [&settings]() -> std::unique_ptr<CollectorTransport> {
        return std::make_unique<SchemeTransport>(settings);
    };
}
