// The transports the library ships: plain HTTP over our own socket code and HTTPS through
// libcurl, chosen per exchange by the scheme of its address.
#pragma once

#include <memory>

#include "transport/processSettings.h"
#include "transport/transport.h"

// One transport of each kind, made at the first exchange of its scheme; each keeps its
// connection for the next exchange and closes it when this goes. The HTTPS one follows the
// settings' TLS checks and trust, and is made anew when either changes: connections made under
// one are not for the other.
class SchemeTransport : public CollectorTransport {
public:
    // settings must outlive the transport.
    explicit SchemeTransport(const ProcessSettings& settings);
    ~SchemeTransport() override;

    CollectorAnswer exchange(const CollectorRequest& request,
                             const ExchangeDeadline& deadline) override;

private:
    const ProcessSettings& m_settings;
    std::unique_ptr<CollectorTransport> m_plain;
    std::unique_ptr<CollectorTransport> m_https;
    const TlsTrust* m_httpsTrust = nullptr;
};

// Makes SchemeTransports that follow settings, which must outlive them.
TransportFactory schemeTransports(const ProcessSettings& settings);
