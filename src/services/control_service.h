#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "models/control.h"
#include "models/ui_records.h"
#include "services/state_mutation.h"

namespace ovrel {

struct ServiceContext;

// NotFound "Control not found: {id}".
AppError control_not_found(std::string_view id);

// A copy of the first Control with this id; NotFound "Control not found: {}" when there is none.
boost::asio::awaitable<Result<Control>> get_control(ServiceContext& ctx, std::string control_id);

// Takes a Control's effects out of Resolume before it is deleted or reset. An unreachable Resolume (or
// none read yet) is only logged; any other failure ends the detach with that error.
boost::asio::awaitable<Result<void>> detach_control(ServiceContext& ctx, std::string control_id);

// The state worker's arms for these kinds. Each emits its events itself and returns the answer; the
// worker sends the answer afterwards, so events always come first. A failed arm emits nothing.
boost::asio::awaitable<Result<CreateControlResult>> create_control(ServiceContext& ctx, const mutation::CreateControl& m);
boost::asio::awaitable<Result<void>> delete_control(ServiceContext& ctx, const mutation::DeleteControl& m);
boost::asio::awaitable<Result<Control>> rename_control(ServiceContext& ctx, const mutation::RenameControl& m);
boost::asio::awaitable<Result<Control>> reset_control(ServiceContext& ctx, const mutation::ResetControl& m);
boost::asio::awaitable<Result<void>> reorder_control(ServiceContext& ctx, const mutation::ReorderControl& m);

// The name with Unicode white space cut from both ends.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace ovrel
