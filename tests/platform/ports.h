// The loopback ports of a running test platform, as its ports file lists them:
// {"grpc":N,"grpcTls":N,"grpcWeb":N,"http":N,"regional":N,"regionalHttp":N,
// "backofficeProxy":N}.
#pragma once

namespace tests::platform {

struct Ports {
  int grpc = 0;             // native gRPC, plain text
  int grpcTLS = 0;          // native gRPC over TLS (HTTP/2 negotiated)
  int grpcWeb = 0;          // gRPC-Web over HTTP/1.1
  int http = 0;             // the control API, and later every plain HTTP endpoint
  int regional = 0;         // the regional resource API over HTTPS ("https://localhost:N")
  int regionalHTTP = 0;     // the same over plain HTTP
  int backofficeProxy = 0;  // the back-office proxy over clear-text HTTP/2
};

}  // namespace tests::platform
