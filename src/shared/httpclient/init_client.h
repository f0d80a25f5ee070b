// shared/httpclient/init_client.h: the agent's one HTTPS client and the name in its certificate.
//
// InitClient builds the client from the machine's files (paths relocated by KIV_ROOT):
//   trusted roots   every certificate in the files of "/etc/opt/tolvar/certs/"
//   client identity "/etc/ssl/servercerts/servercert.pem" and ".../serverkey.pem"
// Called once at start-up, before any other thread uses the client.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "shared/httpclient/client.h"

namespace httpclient {

inline constexpr const char* kCaDir = "/etc/opt/tolvar/certs/";
inline constexpr const char* kClientCert = "/etc/ssl/servercerts/servercert.pem";
inline constexpr const char* kClientKey = "/etc/ssl/servercerts/serverkey.pem";

// Builds the process-wide client and sets ServerDnsName. Fails when the CA folder cannot be
// listed, one of its entries (a sub-folder too) cannot be read, or the client certificate or
// key cannot be read or used. When only the pairing of certificate and key fails, a client
// without a client certificate is installed all the same and the error returned.
base::Error InitClient(const Settings& settings = {});

// The process-wide client; null before InitClient.
std::shared_ptr<Client> HttpClient();

// The subject common name of the client certificate; empty before InitClient.
std::string ServerDnsName();

}  // namespace httpclient
