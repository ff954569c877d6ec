#include "capture/qel_ndi_color_info_xml.hpp"

namespace qel::capture {

namespace {

void appendNdiColorAttribute(std::string& element, std::string_view name, std::optional<std::string_view> value) {
  if (!value || value->empty()) return;
  element += ' ';
  element += name;
  element += "=\"";
  element += escapeNDIXMLAttribute(*value);
  element += '"';
}

}  // namespace

std::string escapeNDIXMLAttribute(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string QELNDIColorInfoXML(std::optional<std::string_view> primaries, std::optional<std::string_view> transfer,
                               std::optional<std::string_view> matrix, bool fullRange) {
  std::string element = "<ndi_color_info";
  appendNdiColorAttribute(element, "transfer", transfer);
  appendNdiColorAttribute(element, "matrix", matrix);
  appendNdiColorAttribute(element, "primaries", primaries);
  element += fullRange ? " range=\"full\"/>" : " range=\"limited\"/>";
  return element;
}

std::string QELNDIHDRColorInfoXML(bool pq) {
  return QELNDIColorInfoXML("bt_2020", pq ? "bt_2100_pq" : "bt_2100_hlg", "bt_2020", false);
}

}  // namespace qel::capture
