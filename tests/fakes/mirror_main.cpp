// The loopback mirror as a program of its own, for the browser tests: the same
// MirrorServer as in the C++ tests, driven by JSON lines on standard input.
// The first line on standard output is {"port":N}; every control line is
// answered with one line carrying its id.
//
//   {"id":1,"serve":"/model.gguf","file":"/tmp/model.gguf","pauseMs":20,"piece":65536,
//    "stallAfter":1024,"cutAfter":1024,"getStatus":200,"headStalls":true}
//   {"id":2,"release":true}            releases stalled answers
//   {"id":3,"tunnels":true}            carries CONNECT tunnels to 127.0.0.1
//   {"id":4,"requests":true}           answers {"id":4,"requests":[{method,path,viaProxy},...]}
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/mirror_server.h"

int main() {
  kestrin_test::MirrorServer mirror;
  std::cout << nlohmann::json{{"port", mirror.port()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json request;
    try {
      request = nlohmann::json::parse(line);
    } catch (const std::exception& e) {
      std::cout << nlohmann::json{{"error", e.what()}}.dump() << std::endl;
      continue;
    }
    nlohmann::json answer{{"id", request.value("id", 0)}};
    if (request.contains("serve")) {
      kestrin_test::MirrorServer::File file;
      if (request.contains("file")) {
        std::ifstream in(request["file"].get<std::string>(), std::ios::binary);
        file.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } else {
        file.body = request.value("body", std::string());
      }
      if (request.contains("pauseMs")) file.pause = std::chrono::milliseconds(request["pauseMs"].get<int>());
      if (request.contains("piece")) file.piece = request["piece"].get<std::size_t>();
      if (request.contains("stallAfter")) file.stall_after = request["stallAfter"].get<std::uint64_t>();
      if (request.contains("cutAfter")) file.cut_after = request["cutAfter"].get<std::uint64_t>();
      if (request.contains("getStatus")) file.get_status = request["getStatus"].get<int>();
      if (request.contains("headStalls")) file.head_stalls = request["headStalls"].get<bool>();
      mirror.serve(request["serve"].get<std::string>(), std::move(file));
      answer["ok"] = true;
    } else if (request.contains("release")) {
      mirror.release_stalls();
      answer["ok"] = true;
    } else if (request.contains("tunnels")) {
      mirror.allow_tunnels(request["tunnels"].get<bool>());
      answer["ok"] = true;
    } else if (request.contains("requests")) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& r : mirror.requests()) {
        list.push_back({{"method", r.method}, {"path", r.path}, {"viaProxy", r.via_proxy}});
      }
      answer["requests"] = list;
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
