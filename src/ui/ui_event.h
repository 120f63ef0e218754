// What the worker of a window run has to show, passed to the window thread as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace varo {

struct UiEvent {
  // One more line in the terminal view; a line feed inside stays part of the line.
  struct Line {
    std::string text;
    friend bool operator==(const Line&, const Line&) = default;
  };
  // Replaces the status line (and, in the support look, the banner's status).
  struct Status {
    std::string text;
    friend bool operator==(const Status&, const Status&) = default;
  };
  // The support banner's operator; none means that no operator is connected.
  struct Operator {
    std::optional<std::string> name;
    friend bool operator==(const Operator&, const Operator&) = default;
  };
  // The run is over; true makes the window closable with status 0.
  struct Finished {
    bool closable;
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  // The run moved to an elevated copy of the program, which opens its own window: this one
  // has nothing left to show and quits with `status` without waiting for the user.
  struct Quit {
    uint32_t status;
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  std::variant<Line, Status, Operator, Finished, Quit> value;

  static UiEvent line(std::string text) { return {Line{std::move(text)}}; }
  static UiEvent status(std::string text) { return {Status{std::move(text)}}; }
  static UiEvent operator_name(std::optional<std::string> name) { return {Operator{std::move(name)}}; }
  static UiEvent finished(bool closable) { return {Finished{closable}}; }
  static UiEvent quit(uint32_t status) { return {Quit{status}}; }

  friend bool operator==(const UiEvent&, const UiEvent&) = default;
};

// "Line(text)", "Status(text)" ...: readable failure messages in tests and logs.
std::string describe(const UiEvent& event);

}  // namespace varo
