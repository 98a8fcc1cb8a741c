// The redeem-a-code dialog of the settings page. It knows only its own elements and the
// collaborators it is given; the code and the ticket live in this closure, never in the page's
// storage (the program keeps what the ticket stands for).
'use strict';
(function (root) {
  const { fill, failureText, wireDialog } = root.DialogParts;

  function initPromotion(invoke, translate, refreshAccount) {
    const $ = (id) => document.getElementById(id);
    const open = $('promotion-open'), dialog = $('promotion-dialog'), form = $('promotion-form');
    const input = $('promotion-code'), status = $('promotion-status');
    const close = $('promotion-close'), submit = $('promotion-submit');
    const T = (name) => translate('promotion.' + name);

    let receipt = null;
    let busy = false;
    let applied = false;

    function render() {
      input.disabled = busy || applied;
      close.disabled = busy;
      submit.disabled = busy || applied || input.value.trim() === '';
      submit.textContent = busy ? T('working') : receipt ? T('confirm') : T('preview');
    }

    // One line per effect: the credits, then how long they last.
    function effectLines(effects) {
      const list = Array.isArray(effects) ? effects : [];
      return list.map((e) => {
        const it = e && typeof e === 'object' ? e : {};
        return fill(T('credits'), 'credits', it.credits) + ' · ' + fill(T('expiry'), 'days', it.expires_after_days);
      }).join('\n');
    }

    const say = wireDialog({
      open, dialog, close, status, focus: input, render,
      isBusy: () => busy,
      reset: () => {
        receipt = null;
        applied = false;
        input.value = '';
      },
    });
    dialog.addEventListener('close', () => {
      input.value = '';
      receipt = null;
    });
    // A changed code needs a preview of its own.
    input.addEventListener('input', () => {
      receipt = null;
      say('', false);
      render();
    });

    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const code = input.value.trim();
      if (busy || applied || !code) return;
      busy = true;
      say('', false);
      render();
      try {
        if (!receipt) {
          const answer = await invoke('preview_promotion', { code });
          if (!answer || typeof answer !== 'object' || typeof answer.ticket !== 'string') {
            throw new Error(T('unexpected'));
          }
          receipt = { ticket: answer.ticket, effects: Array.isArray(answer.effects) ? answer.effects : [] };
          say(effectLines(receipt.effects), false);
        } else {
          await invoke('redeem_promotion', { ticket: receipt.ticket });
          applied = true;
          say(T('success'), false);
          try {
            await refreshAccount();
          } catch (err) {
            // The code is redeemed; the account section shows its own failure.
          }
        }
      } catch (err) {
        // A failed preview leaves nothing to confirm; a failed redemption keeps its ticket.
        say(failureText(err), true);
      } finally {
        busy = false;
        render();
      }
    });

    render();
  }

  root.initPromotion = initPromotion;
})(typeof window === 'object' ? window : globalThis);
