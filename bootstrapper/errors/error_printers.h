// Printers of errors and argument lists for log lines. Pure functions: safe on any thread.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "bootstrapper/errors/bootstrapper_exception.h"

namespace Bootstrapper {

// "AgentException(code=<agent code text>" when the exception carries a non-zero agent code,
// else "BootstrapperException(code=<engine code text>", then ", details=" and the details as
// WriteDetails writes them. No closing parenthesis: log readers match the lines as they are.
void WriteException(std::ostream& stream, const BootstrapperException& exception);

// "{key=value,key=value}", keys in ascending byte order, no spaces.
void WriteDetails(std::ostream& stream, const ErrorDetails& details);

// "{[0]=first, [1]=second}".
void WriteArgumentList(std::ostream& stream, const std::vector<std::string>& arguments);

}  // namespace Bootstrapper
