// The fake cloud API as a program, for tests written in Python:
//
//   fake_cloud_server [--tls CERT KEY] [--port N] [--record FILE]
//                     [--script FILE] [--credentials UUID SECRET]
//
// Listens on 127.0.0.1 (a free port unless --port), prints the port on a
// line of its own, and serves until SIGTERM or SIGINT.  Each request is
// appended to the record file as one JSON line, flushed before it is
// answered:
//   {"connection":N,"method":..,"path":..,"query":..,"headers":{lower-case
//    name: value},"body_hex":..}
// The script file holds one JSON object per line, the replies played in
// order for their path (default "/v1/objects/hit/create"):
//   {"path":..,"status":200,"headers":[[name,value]...],"body":"..",
//    "raw_hex":"..","close":false,"drop":false,"delay_ms":0}
// "raw_hex" bytes are written as they are instead of a response.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_cloud.h"
#include "svc_textfmt.h"

namespace {

using jorvane::svc::testing::FakeCloud;
using jorvane::svc::testing::FakeReply;
using jorvane::svc::testing::Recorded;
using jorvane::svc::testing::TlsFiles;

constexpr char kHitPath[] = "/v1/objects/hit/create";

int usage() {
  std::cerr << "usage: fake_cloud_server [--tls CERT KEY] [--port N] [--record FILE] [--script FILE] "
               "[--credentials UUID SECRET]\n";
  return 2;
}

// The script's replies by path, in order; false (with a message) on a bad line.
bool read_script(const std::string& path, FakeCloud* cloud) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "fake_cloud_server: cannot read " << path << "\n";
    return false;
  }
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      auto j = nlohmann::json::parse(line);
      FakeReply r;
      r.status = j.value("status", 200);
      if (j.contains("headers"))
        for (auto& h : j["headers"]) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
      r.body = j.value("body", r.body);
      if (j.contains("raw_hex") && !jorvane::svc::HexToBytes(j["raw_hex"].get<std::string>(), &r.raw)) throw std::runtime_error("raw_hex");
      r.close = j.value("close", false);
      r.drop = j.value("drop", false);
      r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
      cloud->script(j.value("path", std::string(kHitPath)), {r});
    } catch (const std::exception& e) {
      std::cerr << "fake_cloud_server: " << path << ":" << n << ": " << e.what() << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, record, script, uuid, secret;
  int port = 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    const size_t left = args.size() - i - 1;
    if (a == "--tls" && left >= 2) {
      cert = args[++i];
      key = args[++i];
    } else if (a == "--port" && left >= 1) {
      port = std::stoi(args[++i]);
    } else if (a == "--record" && left >= 1) {
      record = args[++i];
    } else if (a == "--script" && left >= 1) {
      script = args[++i];
    } else if (a == "--credentials" && left >= 2) {
      uuid = args[++i];
      secret = args[++i];
    } else {
      return usage();
    }
  }

  // the serving threads inherit the blocked signals; main waits for them
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    TlsFiles tls{cert, key};
    FakeCloud cloud(cert.empty() ? nullptr : &tls, port);
    if (!uuid.empty()) cloud.expect_credentials(uuid, secret);
    if (!script.empty() && !read_script(script, &cloud)) return 1;
    std::ofstream out;
    if (!record.empty()) {
      out.open(record, std::ios::app);
      if (!out) {
        std::cerr << "fake_cloud_server: cannot write " << record << "\n";
        return 1;
      }
    }
    cloud.on_record([&out](const Recorded& r) {
      if (!out.is_open()) return;
      nlohmann::json j{{"connection", r.connection}, {"method", r.method}, {"path", r.path},
                       {"query", r.query},           {"headers", r.headers}, {"body_hex", jorvane::svc::HexBytes(r.body)}};
      out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      out.flush();
    });
    std::cout << cloud.port() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::cerr << "fake_cloud_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
