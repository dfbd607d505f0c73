/* The site without the network. pkgdown loads some of the libraries its pages use from
   content delivery networks; where they did not load (a site read offline, from its files),
   stand-ins keep the pages working: the navigation bar stays in place, the contents of a page
   are listed from its headings here, and the copy buttons and the search are left out. This
   file runs before the pages' own script sets them up. */
(function ($) {
  if (!$.fn.headroom) $.fn.headroom = function () { return this; };
  if (!$.fn.autocomplete) $.fn.autocomplete = function () { return this; };
  if (typeof window.Toc === "undefined") {
    window.Toc = {
      init: function (options) {
        var list = $('<ul class="nav nav-pills flex-column"></ul>');
        options.$scope.filter("h2").each(function () {
          var heading = $(this);
          var id = heading.attr("id") || heading.closest("div.section").attr("id");
          if (!id) return;
          var link = $('<a class="nav-link"></a>').attr("href", "#" + id).text(heading.text());
          list.append($('<li class="nav-item"></li>').append(link));
        });
        options.$nav.append(list);
      }
    };
  }
  if (typeof window.ClipboardJS === "undefined") window.ClipboardJS = { isSupported: function () { return false; } };
  if (typeof window.Mark === "undefined") window.Mark = function () { this.mark = function () {}; };
  if (typeof window.Fuse === "undefined") window.Fuse = function () { this.search = function () { return []; }; };
})(window.jQuery);
