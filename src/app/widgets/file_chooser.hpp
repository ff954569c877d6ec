// Where the window asks the user for a file: one existing file of any type.
// The program's chooser is the toolkit's file dialog, run modally on the GUI
// thread; tests give a scripted one.
//
// The answer is the file's path as the file system names it (never a URL,
// never a text a shell reads); none when the user cancelled.
//
// Threads: the GUI thread only.
#pragma once

#include <filesystem>
#include <optional>

class QWidget;

namespace qel::app {

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Blocks the window under `parent` until the user chooses or cancels.
  virtual std::optional<std::filesystem::path> chooseFile(QWidget& parent, const char* title) = 0;
};

class DialogFileChooser final : public FileChooser {
 public:
  std::optional<std::filesystem::path> chooseFile(QWidget& parent, const char* title) override;
};

}  // namespace qel::app
