#pragma once
// A project name in canonical form. Every project text from outside is normalised once where it
// enters (a command-line option, a tool argument, a pulled change, a detected directory) and is
// handed on as this type, so the code behind the edge compares and binds it without normalising
// again.

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace velto::rules {

class ProjectName {
 public:
  // No project: the empty name.
  ProjectName() = default;

  // The canonical form of any project text; may be empty.
  static ProjectName normalize(std::string_view raw);

  // A name the store wrote, already canonical; taken as it is.
  static ProjectName from_store(std::string stored) { return ProjectName(std::move(stored)); }

  const std::string& str() const& { return name_; }
  std::string str() && { return std::move(name_); }
  std::string_view view() const { return name_; }
  bool empty() const { return name_.empty(); }
  // Any canonical name is a valid project text, so it reads as one wherever a text is taken.
  operator std::string_view() const { return name_; }

  bool operator==(const ProjectName&) const = default;
  std::strong_ordering operator<=>(const ProjectName&) const = default;
  friend bool operator==(const ProjectName& name, std::string_view text) { return name.name_ == text; }

 private:
  explicit ProjectName(std::string name) : name_(std::move(name)) {}

  std::string name_;
};

}  // namespace velto::rules
