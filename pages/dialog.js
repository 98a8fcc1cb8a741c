// What the settings page's dialogs share: a {name} filled in as text, an error's text, and the
// dialog's opening, closing and status line.
'use strict';
(function (root) {
  // The first {name} becomes the value, as text ("$&" and its kind in the value stay as they are).
  const fill = (text, name, value) => String(text).replace('{' + name + '}', () => String(value));
  const failureText = (e) => (e instanceof Error ? e.message : String(e));

  // The open button resets the dialog (`reset`, then an empty status), draws it, shows it modal and
  // focuses `focus`; the close button closes it; Escape does nothing while `isBusy()`. Gives the
  // status line's writer, say(text, warn).
  function wireDialog({ open, dialog, close, status, focus, isBusy, reset, render }) {
    function say(text, warn) {
      status.textContent = text;
      status.classList.toggle('warn', !!warn);
    }
    open.addEventListener('click', () => {
      reset();
      say('', false);
      render();
      if (!dialog.open) dialog.showModal();
      focus.focus();
    });
    close.addEventListener('click', () => dialog.close());
    dialog.addEventListener('cancel', (e) => {
      if (isBusy()) e.preventDefault();
    });
    return say;
  }

  root.DialogParts = { fill, failureText, wireDialog };
})(typeof window === 'object' ? window : globalThis);
