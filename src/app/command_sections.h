#pragma once

#include <vector>

#include "app/bridge.h"

// The sections of the command table, one file each (commands_<section>.cpp), so
// that the handlers' template instantiations (argument readers, result writers,
// TypeScript shapes) compile in parallel. command_table() (app/commands.h) puts
// them together in this order, the order the interface bindings print. A section
// includes the headers of its own handlers only: the readers and writers of a
// handler's argument and result types are declared with those types.
namespace kestrin_app::command_sections {

using bridge::command;
using bridge::Mode;
inline constexpr Mode kSync = Mode::Sync;
inline constexpr Mode kAsync = Mode::Async;

// Jobs and documents: the store, import, export and translation files.
std::vector<bridge::Command> job_commands();
// PDF: page images, snapshots, pre-parse, runs and export.
std::vector<bridge::Command> pdf_commands();
// The translation engine: runs, probes and text translation.
std::vector<bridge::Command> translation_engine_commands();
// The managed model runtime: install, start, stop and diagnose.
std::vector<bridge::Command> managed_runtime_commands();
// The PDF layout engine: its pack and its worker.
std::vector<bridge::Command> layout_engine_commands();
// Onboarding and local data.
std::vector<bridge::Command> onboarding_commands();

}  // namespace kestrin_app::command_sections
