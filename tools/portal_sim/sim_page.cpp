// The pages for people: the simulator's dashboard and the download page. Plain
// HTML and a little JavaScript, no external resources. The approval page is in
// sim_pairing.cpp.

#include "sim_internal.h"

namespace orvo::sim {

namespace {

const char* kStyle = R"CSS(
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;margin:0;background:#f4f5f7;color:#1f2933}
header{background:#1e3a5f;color:#fff;padding:12px 20px}
header h1{margin:0;font-size:20px}
header small{opacity:.8}
main{padding:16px 20px;max-width:1200px}
section{background:#fff;border-radius:8px;padding:12px 16px;margin-bottom:14px;box-shadow:0 1px 2px rgba(0,0,0,.08)}
h2{font-size:16px;margin:0 0 8px}
table{border-collapse:collapse;width:100%;font-size:13px}
th,td{text-align:left;padding:4px 6px;border-bottom:1px solid #e5e7eb;vertical-align:top}
th{color:#52606d;font-weight:600}
button{background:#2563eb;color:#fff;border:0;border-radius:4px;padding:4px 10px;cursor:pointer;margin:1px}
button.warn{background:#dc2626}
button.grey{background:#6b7280}
input,select{padding:3px;border:1px solid #cbd5e1;border-radius:4px;font-size:13px}
.ok{color:#15803d;font-weight:600}.off{color:#9ca3af}.leave{color:#b45309;font-weight:600}
code{background:#eef2f7;padding:1px 4px;border-radius:3px}
.muted{color:#6b7280;font-size:12px}
#msg{position:fixed;bottom:12px;right:12px;background:#111827;color:#fff;padding:8px 12px;border-radius:6px;display:none}
)CSS";

}  // namespace

std::string page_html() {
  std::string html = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Orvo portal simulator</title><style>)HTML";
  html += kStyle;
  html += R"HTML(</style></head><body>
<header><h1>Orvo portal simulator</h1><small id="where"></small></header>
<main>
<section><h2>Authorization requests</h2>
<label><input type="checkbox" id="auto" onchange="post('/__sim/bootstrap/auto',{enabled:this.checked})"> approve every request automatically</label>
<table id="boots"></table></section>
<section><h2>Devices</h2>
<div class="muted">Leave: the employee leaves in the portal; the device gets a V2_LEAVE command. Back and Cancel end it.</div>
<table id="devices"></table></section>
<section><h2>Application version</h2>
<div id="version"></div>
<p>Require version <input id="minv" size="8" placeholder="2.1.6"> <button onclick="requireUpdate()">Require update</button>
<button class="grey" onclick="post('/__sim/version',{minimumVersion:'',latestVersion:'2.1.5'})">No update needed</button></p>
<p>Demand it on <span id="demand"></span></p>
</section>
<section><h2>Commands</h2><table id="commands"></table></section>
<section><h2>Recent requests</h2><table id="requests"></table></section>
</main><div id="msg"></div>
<script>
const REASONS=["BREAK","LUNCH","PRAYER","TOILET","MEETING","PERSONAL"];
const LANGS=["en","id","zh-TW","th","vi"];
const DEMAND={versionAnswer:"the version answer",hello:"the WebSocket greeting",fallbackPoll:"the fallback poll",
  acknowledgement:"acknowledgements",authorization:"authorization",attendance:"attendance actions"};
function esc(s){return String(s==null?"":s).replace(/[&<>"']/g,c=>({"&":"&amp;","<":"&lt;",">":"&gt;",'"':"&quot;","'":"&#39;"}[c]));}
function flash(t){const m=document.getElementById('msg');m.textContent=t;m.style.display='block';clearTimeout(flash.t);flash.t=setTimeout(()=>m.style.display='none',2500);}
async function post(path,body){
  try{const r=await fetch(path,{method:'POST',headers:{'content-type':'application/json'},body:JSON.stringify(body||{})});
    const j=await r.json(); flash(j.ok?'Done':('Refused: '+(j.message||r.status))); refresh(); return j;}
  catch(e){flash('Failed: '+e);}
}
function requireUpdate(){const v=document.getElementById('minv').value.trim(); if(!v){flash('Enter a version');return;}
  post('/__sim/version',{minimumVersion:v,latestVersion:v});}
function leave(id){
  const r=document.getElementById('r-'+id).value, l=document.getElementById('l-'+id).value, d=parseInt(document.getElementById('d-'+id).value||'1800',10);
  post('/__sim/leave',{deviceId:id,reasonId:r,language:l,shutdownSeconds:d});
}
function left(s){const t=Math.max(0,Math.round((Date.parse(s.shutdownDueAt)-Date.now())/1000));
  const p=n=>String(n).padStart(2,'0'); return p(Math.floor(t/3600))+':'+p(Math.floor(t%3600/60))+':'+p(t%60);}
const kept={};
function keep(){for(const el of document.querySelectorAll('#devices input,#devices select'))kept[el.id]=el.value;}
async function refresh(){
  let s; try{s=await (await fetch('/__sim/state')).json();}catch(e){return;}
  document.getElementById('where').textContent=s.origin+'  ·  WebSocket '+s.wsUrl+(s.certFile?'  ·  CA '+s.certFile:'');
  document.getElementById('auto').checked=s.autoApprove;
  let b='<tr><th>Request</th><th>Device</th><th>Computer</th><th>State</th><th>Expires</th><th>Polls</th><th></th></tr>';
  for(const x of s.bootstraps.slice().reverse()){
    b+=`<tr><td><code>${esc(x.requestId)}</code></td><td>${esc(x.deviceId)}</td><td>${esc(x.computerName)}</td><td>${esc(x.state)}</td><td>${esc(x.expiresAt)}</td><td>${x.statusPolls}</td><td>`+
      (x.state==='PENDING'?`<button onclick="post('/__sim/bootstrap/approve',{requestId:'${esc(x.requestId)}'})">Approve</button><button class="warn" onclick="post('/__sim/bootstrap/deny',{requestId:'${esc(x.requestId)}'})">Deny</button><button class="grey" onclick="post('/__sim/bootstrap/expire',{requestId:'${esc(x.requestId)}'})">Expire</button>`:'')+'</td></tr>';
  }
  if(!s.bootstraps.length)b+='<tr><td colspan=7 class="muted">None yet: start the application on an unpaired computer.</td></tr>';
  document.getElementById('boots').innerHTML=b;
  keep();
  let d='<tr><th>Device</th><th>Account</th><th>Link</th><th>Attendance</th><th>Leave</th><th></th></tr>';
  for(const x of s.devices){
    const ses=s.sessions.filter(q=>q.deviceId===x.deviceId&&q.active)[0];
    const id=esc(x.deviceId);
    const link=x.wsConnected?'<span class="ok">WebSocket</span>':(x.lastSeen?'<span class="off">seen '+esc(x.lastSeen)+'</span>':'<span class="off">never seen</span>');
    const att=ses?`<span class="leave">On Leave</span> ${esc(ses.reasonId)} · ${esc(ses.language)} · ${left(ses)} left<br><span class="muted">${esc(ses.sessionId)}</span>`:'On shift';
    d+=`<tr><td><code>${id}</code>${x.revoked?' (revoked)':''}</td><td>${esc(x.accountName)}<br><span class="muted">${esc(x.email)}</span></td><td>${link}</td><td>${att}</td><td>`+
      `<select id="r-${id}">${REASONS.map(r=>'<option>'+r+'</option>').join('')}</select> `+
      `<select id="l-${id}">${LANGS.map(r=>'<option>'+r+'</option>').join('')}</select> `+
      `<input id="d-${id}" size="5" value="1800" title="seconds"> s <button onclick="leave('${id}')">Leave</button></td><td>`+
      `<button onclick="post('/__sim/back',{deviceId:'${id}'})">Back</button><button class="warn" onclick="post('/__sim/cancel',{deviceId:'${id}'})">Cancel</button></td></tr>`;
  }
  if(!s.devices.length)d+='<tr><td colspan=6 class="muted">No device paired yet.</td></tr>';
  document.getElementById('devices').innerHTML=d;
  for(const k in kept){const el=document.getElementById(k); if(el)el.value=kept[k];}
  const v=s.version;
  document.getElementById('version').innerHTML=`Minimum <code>${esc(v.minimumVersion||'none')}</code> · latest <code>${esc(v.latestVersion)}</code> · download <code>${esc(v.downloadUrl)}</code>`;
  document.getElementById('demand').innerHTML=Object.keys(DEMAND).map(k=>`<label><input type="checkbox" id="dm-${k}"${v.demand[k]?' checked':''} `+
    `onchange="post('/__sim/version',{demand:{${k}:this.checked}})"> ${DEMAND[k]}</label>`).join(' ');
  let c='<tr><th>Command</th><th>Device</th><th>Name</th><th>Deliveries</th><th>Acknowledgement</th></tr>';
  for(const x of s.commands.slice(-20).reverse()){
    c+=`<tr><td><code>${esc(x.commandId.slice(0,12))}</code></td><td>${esc(x.deviceId)}</td><td>${esc(x.command)}</td><td>${esc(x.deliveries.join(', '))}</td><td>`+
      (x.acked?`${x.ack.ok?'<span class="ok">ok</span>':'not ok'} ${esc(x.ack.result)} <span class="muted">${esc(x.ack.message)}</span>`:'<span class="off">waiting</span>')+'</td></tr>';
  }
  document.getElementById('commands').innerHTML=c;
  try{const r=await (await fetch('/__sim/requests?since='+Math.max(0,s.requestCount-30))).json();
    let t='<tr><th>#</th><th>Time</th><th>Endpoint</th><th>Request</th><th>Status</th><th>Fault</th></tr>';
    for(const x of r.requests.slice(-30).reverse())t+=`<tr><td>${x.seq}</td><td>${esc(x.receivedAt.slice(11,19))}</td><td>${esc(x.endpoint)}</td><td>${esc(x.method)} ${esc(x.target)}</td><td>${x.status||'-'}</td><td>${esc(x.fault)}</td></tr>`;
    document.getElementById('requests').innerHTML=t;}catch(e){}
}
refresh(); setInterval(refresh,1500);
</script></body></html>)HTML";
  return html;
}

const char* page_style() {
  return kStyle;
}

std::string download_page_html() {
  std::string html = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Download Orvo Attendance</title><style>)HTML";
  html += kStyle;
  html += R"HTML(</style></head><body>
<header><h1>Download Orvo Attendance</h1><small>portal simulator</small></header>
<main><section><p>This is where the employee would download the latest application.
The simulator has no installer; change the required version on the <a href="/__sim/">dashboard</a>.</p></section></main>
</body></html>)HTML";
  return html;
}

}  // namespace orvo::sim
