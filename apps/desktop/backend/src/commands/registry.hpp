#pragma once

#include "shell/shell.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pelso::desktop {

enum class CommandThread { main, task };

struct CommandInfo {
    std::string_view name;
    CommandThread thread;
};

// The 51 commands the web application may invoke, in the registry's order.
const std::vector<CommandInfo>& command_table();

// Commands whose family binds no handler or an unknown name; empty when the families and the table agree.
std::vector<std::string> registry_binding_faults();
// The commands that have a handler (the rest answer "... is not available yet").
std::vector<std::string_view> available_commands();

// Runs one of the program's own commands; false when the name is none of the 51 (exact match).
bool dispatch_command(Shell& shell, Invocation& invocation);

// Reads one JSON argument by key, with the shell's text naming the command and key when it is missing
// or of the wrong type.
class CommandArgs {
public:
    CommandArgs(std::string command, json::Json args) : command_(std::move(command)), args_(std::move(args)) {}
    template <class T>
    T required(std::string_view key) const;
    template <class T>
    std::optional<T> optional(std::string_view key) const;
    // As required, for a command that reads the key once: large texts in it are taken over, not copied,
    // and the key's value is left unspecified.
    template <class T>
    T take(std::string_view key);
    const json::Json* raw(std::string_view key) const;
    [[noreturn]] void fail(std::string_view key, std::string_view reason) const;
    const std::string& command() const { return command_; }

private:
    std::string command_;
    json::Json args_;
};

template <class T>
T CommandArgs::required(std::string_view key) const {
    const json::Json* v = raw(key);
    if (!v) fail(key, "command " + command_ + " missing required key " + std::string(key));
    try {
        return json::read_as<T>(*v);
    } catch (const Error& e) {
        fail(key, e.message());
    }
}

template <class T>
T CommandArgs::take(std::string_view key) {
    auto* v = const_cast<json::Json*>(raw(key));
    if (!v) fail(key, "command " + command_ + " missing required key " + std::string(key));
    try {
        return json::take_as<T>(std::move(*v));
    } catch (const Error& e) {
        fail(key, e.message());
    }
}

template <class T>
std::optional<T> CommandArgs::optional(std::string_view key) const {
    const json::Json* v = raw(key);
    if (!v || v->is_null()) return std::nullopt;
    try {
        return json::read_as<T>(*v);
    } catch (const Error& e) {
        fail(key, e.message());
    }
}

// Turns a failure into the text a rejection carries: the outermost message only.
std::string error_text(const std::exception& e);

}  // namespace pelso::desktop
