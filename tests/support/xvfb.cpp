#include "support/xvfb.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace kuv::test {

using namespace std::chrono_literals;

std::unique_ptr<XvfbServer> XvfbServer::start() {
  SpawnOptions options;
  options.program = "/usr/bin/Xvfb";
  // -displayfd: Xvfb picks a free display and writes its number once it accepts
  // connections, so there is neither a guessed number nor a polling loop.
  options.args = {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
  auto process = Subprocess::spawn(options);
  if (!process) {
    return nullptr;
  }
  const auto number = process->readStdoutLine(30s);
  if (!number || number->empty()) {
    return nullptr;
  }
  std::unique_ptr<XvfbServer> server(new XvfbServer());
  server->process_ = std::move(process);
  server->display_ = ":" + *number;
  return server;
}

bool XvfbServer::xdotool(const std::vector<std::string>& args) const {
  SpawnOptions options;
  options.program = "/usr/bin/xdotool";
  options.args = args;
  options.env = {{"DISPLAY", display_}};
  auto tool = Subprocess::spawn(options);
  return tool && tool->wait(30s) == std::optional<int>(0);
}

void XvfbServer::freeze() {
  process_->sendSignal(SIGSTOP);
}
void XvfbServer::thaw() {
  process_->sendSignal(SIGCONT);
}

}  // namespace kuv::test
