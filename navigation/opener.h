// The "opener" service: the first service the application registers. It owns the
// "opener" module of the page bridge, whose one command "open_url" hands a URL to the
// system when the URL matches one of the URL patterns the service was given.
//
// The program gives it none, and its access table grants "open_url" to no page, so pages
// cannot open anything through it. Links that leave the service are handled by the
// navigation policy instead (navigation/policy.h): a target="_blank" link or a
// window.open reaches the new-window handler, which sends other hosts to the browser
// and loads the service's own pages in the main window; a Ctrl- or Shift-click is an
// ordinary navigation to the web view and is judged the same way. For that reason the
// service injects no click-intercepting page script: a script that cancelled such
// clicks in favour of a command every page is refused would make those links open
// nothing at all.
//
// Threads: everything here runs on the main thread (Module::invoke, Service hooks); the
// URL is opened synchronously, like the navigation handlers do.
// Ownership: the service owns its module; the module owns its pattern list and opener.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/module.h"
#include "platform/types.h"
#include "service/service.h"
#include "support/url.h"

namespace quenlo::navigation {

// Hands a URL to the system.
using ExternalOpener = std::function<platform::Status(const std::string& url)>;
// Whether pages may open this URL through "open_url".
using OpenScope = std::function<bool(const url::Url& url)>;

class OpenerModule final : public bridge::Module {
 public:
  // An empty scope allows nothing.
  OpenerModule(OpenScope scope, ExternalOpener opener)
      : m_scope(std::move(scope)), m_opener(std::move(opener)) {}

  std::string_view name() const override { return "opener"; }
  bool has_command(std::string_view command) const override { return command == "open_url"; }
  // "open_url" with {"url": string}: null on success; otherwise the error text, which
  // is "Not allowed to open url " + url outside the scope.
  void invoke(bridge::Invocation invocation) override;

 private:
  OpenScope m_scope;
  ExternalOpener m_opener;
};

class OpenerService final : public service::Service {
 public:
  // The program's service: no URL in scope, the system launcher as the opener.
  OpenerService();
  OpenerService(OpenScope scope, ExternalOpener opener);

  std::string_view name() const override { return "opener"; }
  std::shared_ptr<bridge::Module> bridge_module() override { return m_module; }

 private:
  std::shared_ptr<OpenerModule> m_module;
};

}  // namespace quenlo::navigation
