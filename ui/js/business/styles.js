// The Business area's own look, added to the page when the area first opens so that no
// listener who never opens it pays for it. Built on the app's colours and panels.
const CSS = `
.fa-briefcase::before { content: '\\f0b1'; }
.fa-users::before { content: '\\f0c0'; }
.fa-address-book::before { content: '\\f2b9'; }
.fa-comments::before { content: '\\f086'; }
.fa-print::before { content: '\\f02f'; }
.fa-credit-card::before { content: '\\f09d'; }
.fa-exchange::before { content: '\\f0ec'; }
.fa-plug::before { content: '\\f1e6'; }
.fa-lock::before { content: '\\f023'; }
.fa-user::before { content: '\\f007'; }
.fa-floppy-o::before { content: '\\f0c7'; }
.fa-paper-plane::before { content: '\\f1d8'; }
.fa-envelope::before { content: '\\f0e0'; }
.fa-money::before { content: '\\f0d6'; }
.fa-usb::before { content: '\\f287'; }
.fa-id-card::before { content: '\\f2c2'; }
.biz-tabs { margin-bottom: 0.4rem; }
.biz-tabs a { display: inline-flex; align-items: center; gap: 0.35rem; text-decoration: none; color: inherit; }
.biz-tabs a[aria-current='page'] { background: var(--brand); color: #fff; border-color: transparent; }
.biz-grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(240px, 1fr)); gap: 0 1rem; align-items: start; }
.biz-grid .field input, .biz-grid .field select, .biz-grid .field textarea { width: 100%; box-sizing: border-box; }
.biz-actions { display: flex; flex-wrap: wrap; gap: 0.5rem; margin-top: 0.6rem; }
.biz-status { min-height: 1.4em; margin: 0.5rem 0 0; overflow-wrap: anywhere; }
.biz-status[data-kind='error'] { color: var(--danger); font-weight: 600; }
.biz-status[data-kind='ok'] { color: var(--ok, var(--brand-text)); font-weight: 600; }
.biz-list { list-style: none; margin: 0.4rem 0 0; padding: 0; }
.biz-list > li { display: flex; flex-wrap: wrap; align-items: center; gap: 0.4rem 0.8rem; padding: 0.55rem 0;
  border-top: 1px solid var(--line); }
.biz-list > li:first-child { border-top: 0; }
.biz-list .biz-main { flex: 1 1 14rem; min-width: 0; overflow-wrap: anywhere; }
.biz-list .biz-main strong { display: block; }
.biz-badge { display: inline-block; padding: 0.05rem 0.5rem; border-radius: 999px; font-size: 0.8rem;
  border: 1px solid var(--line); }
.biz-badge.off { color: var(--danger); border-color: var(--danger); }
.biz-table { width: 100%; border-collapse: collapse; font-size: 0.9rem; }
.biz-table th, .biz-table td { text-align: left; padding: 0.35rem 0.4rem; border-top: 1px solid var(--line); vertical-align: top; }
.biz-table-wrap { overflow-x: auto; }
.biz-perms { display: grid; grid-template-columns: repeat(auto-fill, minmax(180px, 1fr)); gap: 0 0.8rem; }
.biz-summary { margin: 0.5rem 0; padding-left: 1.2rem; }
.biz-pay-state { font-size: 1.1rem; font-weight: 700; }
`;

let installed = false;

export function installStyles() {
  if (installed) return;
  installed = true;
  const style = document.createElement('style');
  style.dataset.area = 'business';
  style.textContent = CSS;
  document.head.append(style);
}
