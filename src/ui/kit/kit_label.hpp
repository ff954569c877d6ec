// A kit text: plain text only (markup, links and images are shown as the
// characters they are), styled by the text modifiers against the look it
// sits in, or by its owner with a fixed style.
#pragma once

#include <QtWidgets/QLabel>
#include <optional>

#include "ui/core/kit/text_modifiers.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {

class KitLabel : public QLabel, public LookAware, public KitAccessible {
  Q_OBJECT

 public:
  explicit KitLabel(const QString& text = {}, QWidget* parent = nullptr);

  // Plain text, always; a call with the same text changes nothing.
  void apply(const QString& text);

  void setTextRole(const QELTextRoleModifier& modifier);
  void setInspectorColor(const QELInspectorColorModifier& modifier);
  void setLegacyUppercase(bool on);
  // A style chosen by the owning view (it restyles the label in its own
  // lookChanged); the modifiers are then not consulted.
  void setFixedStyle(const TextRoleStyle& style, const SrgbColor& color);
  // Presented as a heading to assistive technologies.
  void setHeader(bool header);
  bool isHeader() const { return header_; }

  void lookChanged() override;
  KitAccessibility accessibility() const override;

 private:
  std::optional<QELTextRoleModifier> role_;
  std::optional<QELInspectorColorModifier> color_;
  bool legacyUppercase_ = false;
  std::optional<std::pair<TextRoleStyle, SrgbColor>> fixed_;
  bool header_ = false;
};

}  // namespace qel::ui
