// The page bridge: window.__VELLAMOR__.invoke(name, args) in every page of ours, carried by a
// script message handler with reply; answers go back on the main thread, exactly once.
#include <jsc/jsc.h>

#include "platform/shell_internal.h"

namespace vellamor::shell {

namespace {

constexpr const char* kHandler = "vellamor";

// Injected at document start into the top frame. Arguments and answers cross as JSON text, so
// that what a page passes is read by the program's strict reader and nothing is evaluated.
constexpr const char* kBridge = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.vellamor;
  if (!port || window.__VELLAMOR__) return;
  const listeners = new Map();
  const reason = (e) => (e instanceof Error ? e.message : String(e));
  const invoke = (name, args) => {
    let text;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(reason(e));
    }
    return port.postMessage([String(name), text]).then((answer) => JSON.parse(answer), (e) => {
      throw reason(e);
    });
  };
  const listen = (event, handler) => {
    const key = String(event);
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(handler);
    return () => listeners.get(key).delete(handler);
  };
  const _emit = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const handler of Array.from(set)) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  };
  // What the page draws before its window shows (the shell awaits it, then a few frames).
  let showing = null;
  const onShow = (handler) => { showing = typeof handler === 'function' ? handler : null; };
  const _show = async () => {
    if (showing) {
      try { await showing(); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__VELLAMOR__', {
    value: Object.freeze({ invoke, listen, onShow, _show, _emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

struct BridgeData {
  std::weak_ptr<AppImpl> app;
  std::string label;
  WebKitWebView* view;  // owns the content manager that holds this data
};

void free_bridge_data(gpointer data, GClosure*) { delete static_cast<BridgeData*>(data); }

// True when the view shows a page that our scheme served as one. The document's own main
// resource decides, not the view's address: when a load fails, the view keeps the failed
// address while WebKit shows a page of its own; and the not-found page is ours but no page.
bool shows_own_page(WebKitWebView* view) {
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  if (!main) return false;
  WebKitURIResponse* response = webkit_web_resource_get_response(main);
  return response && webkit_uri_response_get_status_code(response) == 200 &&
         is_own_page_uri(webkit_uri_response_get_uri(response)) && is_own_page_uri(webkit_web_resource_get_uri(main));
}

}  // namespace

struct Call::State {
  std::weak_ptr<AppImpl> app;
  std::string name;
  json::Sorted args;
  std::string window;
  WebKitScriptMessageReply* reply = nullptr;  // released on the main thread
  JSCContext* context = nullptr;              // the message's context, released with the reply
  std::atomic<bool> answered{false};

  // Hands the answer to the main thread; the first answer wins.
  void answer(bool ok, std::string text) {
    if (answered.exchange(true)) return;
    WebKitScriptMessageReply* r = reply;
    JSCContext* ctx = context;
    reply = nullptr;
    context = nullptr;
    auto send = [r, ctx, ok, text = std::move(text)] {
      if (ok) {
        JSCValue* value = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(r, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(r, text.c_str());
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(ctx);
    };
    auto impl = app.lock();
    if (!impl) return;  // the process is ending; the page goes with it
    App handle = impl->handle();
    if (handle.on_main_thread()) send();
    else handle.post_to_main(std::move(send));
  }

  ~State() {
    if (!answered) answer(false, "command " + name + " ended without an answer");
  }
};

const std::string& Call::name() const { return state_->name; }
const json::Sorted& Call::args() const { return state_->args; }
const std::string& Call::window() const { return state_->window; }
void Call::resolve(const json::Ordered& value) const { state_->answer(true, json::dump(value)); }
void Call::resolve_null() const { state_->answer(true, "null"); }
void Call::reject(std::string text) const { state_->answer(false, std::move(text)); }
bool Call::answered() const { return state_->answered; }

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bd = static_cast<BridgeData*>(data);
  auto impl = bd->app.lock();
  if (!impl) return FALSE;
  // Only our own embedded pages reach the commands.
  if (!shows_own_page(bd->view)) {
    webkit_script_message_reply_return_error_message(reply, "this page may not call the program");
    return TRUE;
  }
  std::string name;
  std::string args_text = "{}";
  bool well_formed = false;
  if (jsc_value_is_array(message)) {
    JSCValue* n = jsc_value_object_get_property_at_index(message, 0);
    JSCValue* a = jsc_value_object_get_property_at_index(message, 1);
    if (jsc_value_is_string(n) && jsc_value_is_string(a)) {
      gchar* ns = jsc_value_to_string(n);
      gchar* as = jsc_value_to_string(a);
      name = ns;
      args_text = as;
      g_free(ns);
      g_free(as);
      well_formed = true;
    }
    g_object_unref(n);
    g_object_unref(a);
  }
  if (!well_formed) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  auto parsed = json::parse(args_text);
  if (!parsed) {
    webkit_script_message_reply_return_error_message(reply, ("invalid args: " + parsed.error()).c_str());
    return TRUE;
  }

  auto state = std::make_shared<Call::State>();
  state->app = impl;
  state->name = name;
  state->args = parsed->is_null() ? json::Sorted::object() : std::move(*parsed);
  state->window = bd->label;
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  Call call(state);
  App handle = impl->handle();
  bool handled = false;
  // Nothing may unwind through WebKit's signal emission: a handler that throws answers the call.
  try {
    if (impl->options.on_command) handled = impl->options.on_command(handle, call);
  } catch (const std::exception& e) {
    call.reject("command " + name + " failed: " + e.what());
    return TRUE;
  } catch (...) {
    call.reject("command " + name + " failed: unknown exception");
    return TRUE;
  }
  if (!handled) call.reject("Command " + name + " not found");
  return TRUE;
}

}  // namespace

const char* bridge_script() { return kBridge; }

void attach_bridge(AppImpl& app, WebKitUserContentManager* ucm, WebKitWebView* view, const std::string& label) {
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
  auto* bd = new BridgeData{app.shared_from_this(), label, view};
  std::string signal = std::string("script-message-with-reply-received::") + kHandler;
  g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(on_message), bd, free_bridge_data, GConnectFlags(0));
  WebKitUserScript* script = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

}  // namespace vellamor::shell
