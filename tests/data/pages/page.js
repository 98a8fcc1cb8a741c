// Loaded from the page set ('self'); reports what the policy let through.
window.externalRan = true;
window.addEventListener('load', async () => {
  const B = window.__VELLAMOR__;
  let evalRan = false;
  try { evalRan = eval('true'); } catch (e) { evalRan = false; }
  const injected = document.createElement('script');
  injected.textContent = 'window.injectedRan = true;';
  document.head.appendChild(injected);
  document.getElementById('cssom').style.color = 'rgb(10, 11, 12)';
  let remote = 'not tried';
  try { await fetch('http://127.0.0.1:9/x'); remote = 'fetched'; } catch (e) { remote = 'refused'; }
  await new Promise((r) => setTimeout(r, 300));
  const color = (id) => getComputedStyle(document.getElementById(id)).color;
  await B.invoke('report', {
    tag: 'csp',
    inline: !!window.inlineRan,
    external: !!window.externalRan,
    eval: !!evalRan,
    injected: !!window.injectedRan,
    handler: !!window.handlerRan,
    styled: color('styled'),
    attr: color('attr'),
    cssom: color('cssom'),
    rect: getComputedStyle(document.getElementById('rect')).fill,
    nonce: document.querySelector('style').nonce,
    remote,
    violations: window.violations,
    origin: location.origin,
  });
});
