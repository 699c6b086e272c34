// Program: the supervisor. The service wrapper calls start() when the
// service starts and stop() when it must end; between the two, run() owns the
// configuration, the routines and the queues they report on.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/channel.h"
#include "controller/configuration.h"
#include "platform/service_wrapper.h"

namespace pelto {

// Paths the whole process reads: set from the command line before start().
struct ProcessPaths {
  std::string baseDirectory;
  std::string configurationPath;
};

class Program : public platform::ServiceObject {
 public:
  explicit Program(ProcessPaths paths);
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  Error start() override;
  Error stop() override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelto
