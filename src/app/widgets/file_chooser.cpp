/*
 * Asks for one file in a dialog that holds the caller in a nested event loop until it closes, and
 * gives nothing unless exactly one non-empty path comes back.
 */
#include "app/widgets/file_chooser.hpp"

#include <QtCore/QFile>
#include <QtWidgets/QFileDialog>

namespace qel::app {

std::optional<std::filesystem::path> DialogFileChooser::chooseFile(QWidget& parent, const char* title) {
  QFileDialog dialog(&parent, QString::fromUtf8(title));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Blocks the parent's window only; other top-level windows keep responding meanwhile.
  dialog.setWindowModality(Qt::WindowModal);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.size() != 1 || chosen.front().isEmpty()) return std::nullopt;
  // The bytes the file system uses for the name, whatever its encoding.
  return std::filesystem::path(QFile::encodeName(chosen.front()).toStdString());
}

}  // namespace qel::app
