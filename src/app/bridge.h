#pragma once

#include <fmt/core.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/command_value.h"
#include "common/error.h"
#include "common/strict_json.h"
#include "common/typescript.h"
#include "shell/app_handle.h"
#include "shell/shell.h"

// The command bridge: a typed table from command name to handler. A handler is a
// plain C++ function named after its command; what it needs from the
// application (the handle, shared states, the jobs root) is supplied by the
// bridge, and its other parameters are read from the invocation's arguments by
// key, in order, with the exact type rules below (see ParamKind).
namespace kestrin_app::bridge {

enum class Mode { Sync, Async };

// The answer to a call refused because every worker that may take it is busy
// (calls that wait on servers or dialogs hold them).
inline constexpr std::string_view kBusyMessage = "同时进行的操作太多，请稍后再试。";

using Json = nlohmann::json;

// ---- Argument reading -----------------------------------------------------

// Reads one argument of type T from a present, non-null-or-null JSON value.
// Specialisations for the scalar types; records go through their own reader.
template <class T>
struct ArgReader {
  static constexpr bool kOptional = false;
  static std::expected<T, std::string> read(const Json& value) {
    if constexpr (requires { from_command_arg(value, std::type_identity<T>{}); }) {
      return from_command_arg(value, std::type_identity<T>{});
    } else {
      // A record declared by its field table: the file reader's rules and
      // messages, without a position.
      return kestrin_common::strict_json::read_parsed<T>(value);
    }
  }
};

inline std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kestrin_common::describe_json_value(value),
                     expected);
}

template <class U>
std::expected<U, std::string> read_unsigned(const Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<U>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    }
    return static_cast<U>(v);
  }
  if (value.is_number_integer()) {  // negative
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}",
                                       value.get<std::int64_t>(), expected));
  }
  return std::unexpected(invalid_type(value, expected));
}

template <>
struct ArgReader<std::string> {
  static constexpr bool kOptional = false;
  static std::expected<std::string, std::string> read(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
  }
};

template <>
struct ArgReader<std::uint32_t> {
  static constexpr bool kOptional = false;
  static std::expected<std::uint32_t, std::string> read(const Json& value) {
    return read_unsigned<std::uint32_t>(value, "u32");
  }
};

template <>
struct ArgReader<std::uint64_t> {
  static constexpr bool kOptional = false;
  static std::expected<std::uint64_t, std::string> read(const Json& value) {
    return read_unsigned<std::uint64_t>(value, "u64");
  }
};

template <>
struct ArgReader<bool> {
  static constexpr bool kOptional = false;
  static std::expected<bool, std::string> read(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
  }
};

template <>
struct ArgReader<kestrin_common::AnyJsonObject> {
  static constexpr bool kOptional = false;
  static std::expected<kestrin_common::AnyJsonObject, std::string> read(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    return kestrin_common::AnyJsonObject{value};
  }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static constexpr bool kOptional = false;
  static std::expected<std::vector<T>, std::string> read(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = ArgReader<T>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <class T>
struct ArgReader<std::optional<T>> {
  static constexpr bool kOptional = true;
  static std::expected<std::optional<T>, std::string> read(const Json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto inner = ArgReader<T>::read(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

// Reads the argument `key` of command `command`; the error is the whole
// invalid-argument text.
template <class T>
std::expected<T, std::string> read_arg(std::string_view command, std::string_view key,
                                       const kestrin_shell::InvokePayload& payload) {
  auto fail = [&](const std::string& reason) {
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
  };
  const auto* json = std::get_if<Json>(&payload);
  if (json == nullptr) {
    return fail(fmt::format(
        "command {} expected a value for key {} but the call used a bytes payload", command, key));
  }
  const Json* value = nullptr;
  if (json->is_object()) {
    if (auto it = json->find(key); it != json->end()) value = &*it;
  }
  if (value == nullptr) {
    if constexpr (ArgReader<T>::kOptional) {
      return T{};
    } else {
      return fail(fmt::format("command {} missing required key {}", command, key));
    }
  }
  auto read = ArgReader<T>::read(*value);
  if (!read) return fail(read.error());
  return std::move(*read);
}

// ---- Result writing --------------------------------------------------------

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_json_text_of : std::false_type {};
template <class T>
struct is_json_text_of<kestrin_common::JsonTextOf<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

inline std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class V>
std::string to_json_text(const V& value) {
  if constexpr (std::is_same_v<V, std::string>) {
    return compact(Json(value));
  } else if constexpr (std::is_same_v<V, bool> || std::is_arithmetic_v<V>) {
    return compact(Json(value));
  } else if constexpr (std::is_same_v<V, Json> || std::is_same_v<V, nlohmann::ordered_json>) {
    return value.dump(-1, ' ', false, V::error_handler_t::replace);
  } else if constexpr (std::is_same_v<V, kestrin_common::RawJson>) {
    return value.text;
  } else if constexpr (is_json_text_of<V>::value) {
    return value.text;
  } else if constexpr (is_optional<V>::value) {
    return value ? to_json_text(*value) : std::string("null");
  } else if constexpr (is_vector<V>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += to_json_text(value[i]);
    }
    out.push_back(']');
    return out;
  } else if constexpr (requires { to_command_json(value); }) {
    return to_command_json(value);
  } else {
    return kestrin_common::strict_json::write_text(value,
                                                   kestrin_common::strict_json::Form::Compact);
  }
}

template <class V>
kestrin_shell::InvokeSuccess to_success(V&& value) {
  using D = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<D, kestrin_common::BinaryResult>) {
    return kestrin_shell::BinaryBody{std::move(value.bytes)};
  } else if constexpr (is_json_text_of<D>::value && !std::is_const_v<std::remove_reference_t<V>>) {
    return kestrin_shell::JsonText{std::move(value.text)};
  } else {
    return kestrin_shell::JsonText{to_json_text(value)};
  }
}

// ---- Typed handlers ----------------------------------------------------------

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
};
template <class R, class C, class... P>
struct Signature<R (C::*)(P...) const> {
  using Result = R;
  using Params = std::tuple<P...>;
};

// How the bridge fills a handler parameter:
// - `const AppHandle&`: the application handle;
// - a type with `static T from_app(const AppHandle&)` (by value or const
//   reference), such as the jobs root: made from the application handle;
// - any other non-const reference: the shared state of that type;
// - anything else (by value or const reference): the next argument key.
enum class ParamKind { App, Supplied, State, Argument };

template <class T>
concept SuppliedByBridge = requires(const kestrin_shell::AppHandle& app) {
  { T::from_app(app) } -> std::same_as<T>;
};

template <class P>
constexpr ParamKind param_kind() {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<D, kestrin_shell::AppHandle>) {
    return ParamKind::App;
  } else if constexpr (SuppliedByBridge<D>) {
    return ParamKind::Supplied;
  } else if constexpr (std::is_lvalue_reference_v<P> &&
                       !std::is_const_v<std::remove_reference_t<P>>) {
    return ParamKind::State;
  } else {
    return ParamKind::Argument;
  }
}

template <class P>
using Slot =
    std::conditional_t<param_kind<P>() == ParamKind::App || param_kind<P>() == ParamKind::State,
                       std::remove_reference_t<P>*, std::remove_cvref_t<P>>;

template <class Tuple>
constexpr std::size_t count_read_params() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{0} + ... +
            (param_kind<std::tuple_element_t<I, Tuple>>() == ParamKind::Argument ? 1 : 0));
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// A handler that can fail returns std::expected<V, Error> when its failures
// carry a code the interface or a caller decides by, or std::expected<V,
// std::string> when they are plain messages (answered with the default code).
template <class R>
struct IsExpected : std::false_type {};
template <class V>
struct IsExpected<std::expected<V, std::string>> : std::true_type {};
template <class V>
struct IsExpected<std::expected<V, kestrin_common::Error>> : std::true_type {};

// What a handler answers on success: V of its std::expected, or its plain
// result.
template <class R>
struct AnswerOf {
  using type = R;
};
template <class V, class E>
struct AnswerOf<std::expected<V, E>> {
  using type = V;
};

// Reads the arguments of `fn`, calls it and converts the outcome.
template <class F, class R, class... P>
kestrin_shell::InvokeResult invoke_typed(const F& fn, std::string_view command,
                                         std::span<const std::string_view> keys,
                                         const kestrin_shell::AppHandle& app,
                                         const kestrin_shell::InvokePayload& payload,
                                         std::tuple<P...>*) {
  std::tuple<std::optional<Slot<P>>...> slots;
  std::optional<std::string> failure;
  kestrin_common::ErrorCode failure_code = kestrin_common::ErrorCode::Internal;
  std::size_t next_key = 0;
  auto fill = [&]<std::size_t I>() {
    if (failure) return;
    using Param = std::tuple_element_t<I, std::tuple<P...>>;
    using D = std::remove_cvref_t<Param>;
    constexpr ParamKind kind = param_kind<Param>();
    if constexpr (kind == ParamKind::App) {
      std::get<I>(slots) = const_cast<kestrin_shell::AppHandle*>(&app);
    } else if constexpr (kind == ParamKind::Supplied) {
      std::get<I>(slots) = D::from_app(app);
    } else if constexpr (kind == ParamKind::State) {
      D* state = app.try_state<D>();
      if (state == nullptr) {
        failure = fmt::format("state not managed for a parameter of command `{}`", command);
      } else {
        std::get<I>(slots) = state;
      }
    } else {
      const std::string_view key = keys[next_key++];
      auto value = read_arg<D>(command, key, payload);
      if (!value) {
        failure = std::move(value.error());
        failure_code = kestrin_common::ErrorCode::InvalidInput;
      } else {
        std::get<I>(slots) = std::move(*value);
      }
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fill.template operator()<I>(), ...);
  }
  (std::index_sequence_for<P...>{});
  if (failure) return kestrin_common::fail(failure_code, std::move(*failure));

  auto call = [&]<std::size_t... I>(std::index_sequence<I...>)->R {
    [[maybe_unused]] auto arg = [&]<std::size_t J>() -> decltype(auto) {
      using Param = std::tuple_element_t<J, std::tuple<P...>>;
      constexpr ParamKind kind = param_kind<Param>();
      if constexpr (kind == ParamKind::App || kind == ParamKind::State) {
        return static_cast<Param>(**std::get<J>(slots));
      } else if constexpr (std::is_lvalue_reference_v<Param>) {
        return static_cast<Param>(*std::get<J>(slots));
      } else {
        return std::move(*std::get<J>(slots));
      }
    };
    return fn(arg.template operator()<I>()...);
  };
  if constexpr (std::is_void_v<R>) {
    call(std::index_sequence_for<P...>{});
    return kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{"null"}};
  } else if constexpr (!IsExpected<R>::value) {
    // A handler that cannot fail answers its value.
    return to_success(call(std::index_sequence_for<P...>{}));
  } else {
    R result = call(std::index_sequence_for<P...>{});
    if (!result) return std::unexpected(kestrin_common::Error(std::move(result.error())));
    if constexpr (std::is_void_v<typename R::value_type>) {
      return kestrin_shell::InvokeSuccess{kestrin_shell::JsonText{"null"}};
    } else {
      return to_success(std::move(*result));
    }
  }
}

// A command as the interface sees it: its arguments with their types and its
// result type, named in TypeScript (common/typescript.h). The bindings
// generator writes the interface's typed calls from it.
struct CommandShape {
  struct Argument {
    std::string key;
    std::string type;
    bool optional = false;  // a std::optional: may be left out or null
  };
  std::vector<Argument> arguments;
  std::string result;
};

template <class T>
struct IsOptionalArg : std::false_type {};
template <class T>
struct IsOptionalArg<std::optional<T>> : std::true_type {};

// The shape of a handler: its argument parameters in key order, its result.
template <class R, class... P>
CommandShape shape_of(std::span<const std::string_view> keys,
                      kestrin_common::typescript::Records& records, std::tuple<P...>*) {
  CommandShape shape;
  std::size_t next_key = 0;
  const bool arguments_only = records.collecting();
  auto add = [&]<class Param>(std::type_identity<Param>) {
    if constexpr (param_kind<Param>() == ParamKind::Argument) {
      using D = std::remove_cvref_t<Param>;
      shape.arguments.push_back({std::string(keys[next_key++]),
                                 kestrin_common::typescript::typescript_type<D>(records),
                                 IsOptionalArg<D>::value});
    }
  };
  (add(std::type_identity<P>{}), ...);
  (void)add;  // a handler without parameters
  if (arguments_only) return shape;
  shape.result = kestrin_common::typescript::typescript_type<typename AnswerOf<R>::type>(records);
  return shape;
}

struct Command {
  std::string_view name;
  Mode mode;
  std::vector<std::string_view> keys;
  std::function<kestrin_shell::InvokeResult(const kestrin_shell::AppHandle&,
                                            const kestrin_shell::InvokePayload&)>
      run;
  std::function<CommandShape(kestrin_common::typescript::Records&)> shape;
};

// Declares a command. `fn` returns std::expected<V, Error> (or std::expected<V,
// std::string>, answered with the default code), or a plain
// value (or nothing, answered as null) when it cannot fail; its value parameters are read from
// `keys`, in order, and the others are supplied by the bridge (see ParamKind).
template <class F>
Command command(std::string_view name, Mode mode, std::vector<std::string_view> keys, F fn) {
  using Sig = Signature<std::decay_t<F>>;
  using Params = typename Sig::Params;
  if (keys.size() != count_read_params<Params>()) {
    std::fprintf(stderr, "[bridge] command %.*s declares %zu keys for %zu arguments\n",
                 static_cast<int>(name.size()), name.data(), keys.size(),
                 count_read_params<Params>());
    std::abort();
  }
  Command out{name, mode, keys, {}, {}};
  out.run = [fn = std::move(fn), name, keys](const kestrin_shell::AppHandle& app,
                                             const kestrin_shell::InvokePayload& payload) {
    return invoke_typed<F, typename Sig::Result>(fn, name, keys, app, payload,
                                                 static_cast<Params*>(nullptr));
  };
  out.shape = [keys](kestrin_common::typescript::Records& records) {
    return shape_of<typename Sig::Result>(keys, records, static_cast<Params*>(nullptr));
  };
  return out;
}

// The message of a command whose subsystem has not landed in this build.
std::string not_available_message(std::string_view command);

// Declares a command whose subsystem has not landed yet: its arguments are read
// and checked like any other's, and then it rejects with a clear message.
template <class... A>
Command not_yet(std::string_view name, Mode mode, std::vector<std::string_view> keys) {
  return command(name, mode, std::move(keys),
                 [name](A...) -> std::expected<kestrin_common::RawJson, std::string> {
                   return std::unexpected(not_available_message(name));
                 });
}

// ---- Dispatch ----------------------------------------------------------------

class Bridge {
 public:
  explicit Bridge(std::vector<Command> commands);

  // Handles one invocation: false for an unknown name. A sync command runs on
  // the calling thread before this returns; an async one is queued on the
  // application's pool and answers from there.
  bool dispatch(kestrin_shell::Invocation& invocation, const kestrin_shell::AppHandle& app) const;

  const std::vector<Command>& commands() const { return commands_; }
  const Command* find(std::string_view name) const;

 private:
  std::vector<Command> commands_;
};

// Runs a command's handler, turning an escaped exception into its message.
kestrin_shell::InvokeResult run_guarded(const Command& command, const kestrin_shell::AppHandle& app,
                                        const kestrin_shell::InvokePayload& payload);

}  // namespace kestrin_app::bridge
