// Notifications, permission requests and spell checking of a WebKit web view (see
// platform/page_features.h). Private to platform/gtk/; WebViewImpl calls these while it
// builds its view.
//
// Threads: main thread only.
// Ownership: the context and the view each keep a copy of what they need from
// `features` for as long as they live.
#pragma once

#include "platform/gtk/compat.h"
#include "platform/page_features.h"
#include "platform/types.h"

namespace quenlo::platform::gtk::page_features {

// Notification origins granted without asking, spell checking and its languages.
void configure_context(WebKitWebContext* context, const PageFeatures& features);
// The script and handler through which every frame says its origin (see attach_view).
Status configure_content(WebKitUserContentManager* content);
// Media streams (on when a permission handler exists) and the fake capture devices.
void configure_settings(WebKitSettings* settings, const PageFeatures& features);
// Permission requests and queries, and the notifications pages show. A notification
// request names the main frame's origin as the requester's (OriginSource::RequestingFrame)
// only when no frame of another origin has been in the page since its document came: WebKit
// does not say which frame asked. The view's content manager must have been set up with
// configure_content.
void attach_view(WebKitWebView* view, const PageFeatures& features);

}  // namespace quenlo::platform::gtk::page_features
