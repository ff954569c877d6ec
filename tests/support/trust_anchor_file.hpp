// Makes the QUIC layer's "system store" of this test process trust a test
// relay's certificate: the PEM goes to a file of this process's own (test
// processes run side by side and must not overwrite each other's anchor),
// named by QEL_QUIC_EXTRA_TRUST_ANCHORS and removed when the process ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/quic/quic_configuration.hpp"

namespace qel::testing {

// One certificate per process: the first call writes it, later calls only
// set the variable again (a test may have changed it).
inline void trustForThisProcess(const std::string& certificatePem) {
  struct AnchorFile {
    explicit AnchorFile(const std::string& pem)
        : path((std::filesystem::temp_directory_path() / ("qel-test-anchor-" + std::to_string(::getpid()) + ".pem"))
                   .string()) {
      std::ofstream(path) << pem;
    }
    ~AnchorFile() { std::remove(path.c_str()); }
    std::string path;
  };
  static const AnchorFile file(certificatePem);
  ::setenv(platform::quic::kExtraTrustAnchorsVariable, file.path.c_str(), 1);
}

}  // namespace qel::testing
