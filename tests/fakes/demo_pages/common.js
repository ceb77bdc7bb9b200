
var TOKEN_KEY = {{token_key}};
function token() {
  try { return sessionStorage.getItem(TOKEN_KEY) || localStorage.getItem(TOKEN_KEY) || ''; } catch (e) { return ''; }
}
function messageOf(e) { return e && e.message !== undefined ? String(e.message) : String(e); }
// The pages speak Chinese; what the browser or the service says in another
// language follows in parentheses.
function unreachable(e) { return new Error('无法连接本机演示服务（' + messageOf(e) + '）'); }
function authed(path, init) {
  init = init || {};
  init.headers = Object.assign({ Authorization: 'Bearer ' + token() }, init.headers || {});
  return fetch(path, init).then(function (r) {
    return r.json().catch(function () { return null; }).then(function (v) {
      if (!r.ok) throw new Error(v && v.error || '本机演示服务拒绝了请求（HTTP ' + r.status + '）');
      if (v === null) throw new Error('本机演示服务的回答无法读取（HTTP ' + r.status + '）');
      return v;
    });
  }, function (e) { throw unreachable(e); });
}
function $(id) { return document.getElementById(id); }
// The desktop's page interface; outside VOZE Rizuzav the pages still show.
function desktop() { return window.__WEBSHELL__ || null; }
function invokeDesktop(command, args) {
  var s = desktop();
  return s ? Promise.resolve(s.invoke(command, args || {})) : Promise.reject(new Error('这里不是 VOZE Rizuzav，本机功能不可用'));
}
function listenDesktop(event, handler) {
  var s = desktop();
  if (s) Promise.resolve(s.listen(event, handler)).catch(function () {});
}
var noteTimer = null;
function showNote(text) {
  var box = $('note');
  box.textContent = text;
  box.hidden = false;
  clearTimeout(noteTimer);
  noteTimer = setTimeout(function () { box.hidden = true; }, 6000);
}
