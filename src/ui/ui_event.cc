/*
 * Turns a UiEvent into a short readable label by visiting whichever alternative its variant holds,
 * with one overload for each alternative.
 */
#include "ui/ui_event.h"

namespace varo {

std::string describe(const UiEvent& event) {
  struct Visitor {
    std::string operator()(const UiEvent::Line& e) const { return "Line(" + e.text + ")"; }
    std::string operator()(const UiEvent::Status& e) const { return "Status(" + e.text + ")"; }
    std::string operator()(const UiEvent::Operator& e) const {
      // An operator without a name reads as Operator(none); a named one shows the name unchanged.
      return e.name ? "Operator(" + *e.name + ")" : "Operator(none)";
    }
    std::string operator()(const UiEvent::Finished& e) const {
      return e.closable ? "Finished(true)" : "Finished(false)";
    }
    std::string operator()(const UiEvent::Quit& e) const { return "Quit(" + std::to_string(e.status) + ")"; }
  };
  return std::visit(Visitor{}, event.value);
}

}  // namespace varo
