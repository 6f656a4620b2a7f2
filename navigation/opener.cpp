/*
 * Answers the page's "open_url" command: the argument is read, parsed, checked against the scope
 * and handed to the opener, in that order. A step that fails answers with an error and returns, so
 * each call gets exactly one response and nothing is opened before the scope has agreed.
 */
#include "navigation/opener.h"

#include <nlohmann/json.hpp>

#include "bridge/args.h"
#include "platform/launcher.h"

namespace quenlo::navigation {

void OpenerModule::invoke(bridge::Invocation invocation) {
  auto& responder = *invocation.responder;
  if (invocation.command != "open_url") {
    responder.respond(bridge::Response::error("Command " + invocation.command + " not found"));
    return;
  }
  auto text = bridge::required_arg<std::string>(invocation, "url");
  if (!text) {
    responder.respond(bridge::Response::error(text.error()));
    return;
  }
  auto parsed = url::parse(*text);
  // The test for an empty scope must come before the call, since calling an empty std::function
  // throws. The refusal repeats the text as the page sent it, not the serialized form.
  if (!parsed || !m_scope || !m_scope(*parsed)) {
    responder.respond(bridge::Response::error("Not allowed to open url " + *text));
    return;
  }
  // The launcher gets the serialized URL, the form the scope was checked against.
  platform::Status opened = m_opener(parsed->href());
  if (!opened) {
    responder.respond(bridge::Response::error(opened.error().message));
    return;
  }
  responder.respond(bridge::Response::json(nullptr));
}

OpenerService::OpenerService()
    : OpenerService(OpenScope{},
                    [](const std::string& url) { return platform::open_external(url); }) {}

OpenerService::OpenerService(OpenScope scope, ExternalOpener opener)
    : m_module(std::make_shared<OpenerModule>(std::move(scope), std::move(opener))) {}

}  // namespace quenlo::navigation
