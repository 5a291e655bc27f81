// HTTPS to a collector through libcurl. One easy handle serves every exchange of the transport,
// so libcurl keeps the connection and the TLS session between them; the options are set anew
// for each exchange and the handle forgets them afterwards.
#pragma once

#include "transport/transport.h"
#include "util/curlEasy.h"

class HttpsTransport : public CollectorTransport {
public:
    // The collector's certificate and name are checked against trust (util/tlsTrust.h), which
    // must outlive the transport; null checks neither. A transport's connections are its own.
    explicit HttpsTransport(const TlsTrust* trust);

    const TlsTrust* trust() const { return m_trust; }
    CollectorAnswer exchange(const CollectorRequest& request,
                             const ExchangeDeadline& deadline) override;

    // Connecting alone ends after this; the exchange as a whole by its deadline.
    static constexpr long kConnectTimeoutSeconds = 10;

private:
    const TlsTrust* m_trust;
    // Made at the first exchange; null while libcurl could not make one.
    CurlHandle m_handle;
};
