#include "app/widgets/conference/chat_export_saver.hpp"

#include <QtCore/QSaveFile>
#include <QtWidgets/QFileDialog>

namespace qel::app {

ChatExportSaver dialogChatExportSaver() {
  return [](QWidget& parent, const std::vector<std::uint8_t>& data, const QString& suggestedName) {
    const QString path = QFileDialog::getSaveFileName(&parent, "Export review notes", suggestedName,
                                                      "Comma-separated text (*.csv)");
    if (path.isEmpty()) return;
    // Written aside and moved into place: a failed write leaves no half file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
    (void)file.commit();
  };
}

}  // namespace qel::app
