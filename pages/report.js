// The send-a-diagnostic-report dialog of the settings page. A report sent while signed out can
// only be found again by its code, so the code stays in the dialog and on the report row.
'use strict';
(function (root) {
  const { fill, failureText, wireDialog } = root.DialogParts;

  function initReport(invoke, translate) {
    const $ = (id) => document.getElementById(id);
    const open = $('report-open'), last = $('report-last'), dialog = $('report-dialog'), form = $('report-form');
    const note = $('report-note'), status = $('report-status');
    const close = $('report-close'), submit = $('report-submit');

    let busy = false;
    let sent = false;

    function render() {
      note.disabled = busy || sent;
      close.disabled = busy;
      submit.disabled = busy || sent;
      submit.textContent = translate(busy ? 'report.sending' : 'report.send');
    }

    const say = wireDialog({
      open, dialog, close, status, focus: note, render,
      isBusy: () => busy,
      reset: () => {
        sent = false;
        note.value = '';
      },
    });

    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (busy || sent) return;
      busy = true;
      say('', false);
      render();
      try {
        // The note as typed: an empty note is a report all the same.
        const code = await invoke('send_diagnostic_report', { note: note.value });
        sent = true;
        const message = fill(translate('report.sent'), 'code', code);
        say(message, false);
        last.textContent = message.split('\n')[0];
      } catch (err) {
        say(failureText(err), true);
      } finally {
        busy = false;
        render();
      }
    });

    render();
  }

  root.initReport = initReport;
})(typeof window === 'object' ? window : globalThis);
