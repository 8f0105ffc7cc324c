/*
 * Maps the words of English, French, German, Spanish, Portuguese, Japanese and Chinese bug reports
 * to shared concept names, so that reports in different wordings or languages can be compared by
 * concept. Lexicon builds two lookup tables once from the Concepts list. Words containing a rune
 * of a script written without spaces go into a list sorted longest first; all other words go into
 * a hash map keyed by the exact word. ConceptOfWord serves whole words from the map, and
 * ConceptsInUnspaced scans an unspaced run against the list. The predicates below then sort
 * concept names into controls, selectors, aspects and states, and ControlKind folds related
 * controls into one kind.
 */
#include "proxy/knowledge/defect_lexicon.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "proxy/base/utf8.h"
#include "proxy/knowledge/text_rules.h"

namespace qv::knowledge {

namespace {

struct Concept {
  std::string_view name;
  // Lookups compare bytes exactly, so an entry that is not lower case is never matched by the
  // lower-cased word callers pass.
  std::vector<std::string_view> words;  // lower case; stems of English words are found too
};

// The vocabulary of bug reports in English, French, German, Spanish,
// Portuguese, Japanese and Chinese. Words of a script written without spaces
// are found inside their run; the others as whole words.
const std::vector<Concept>& Concepts() {
  // A function-local static is built once, on first call, and C++ makes that initialisation
  // thread-safe. Because Lexicon keeps the first concept for a repeated word, the order of this
  // list decides ties as well as the order of state names.
  static const std::vector<Concept> concepts = {
      // States. The order two reports name them in matters.
      {"state:enabled",
       {"enabled", "enable", "activé", "activée", "aktiviert", "habilitado", "habilitada", "有効",
        "启用"}},
      {"state:disabled",
       {"disabled", "greyed", "grayed", "désactivé", "désactivée", "grisé", "deaktiviert",
        "ausgegraut", "deshabilitado", "deshabilitada", "desabilitado", "desabilitada", "無効",
        "禁用", "不可用"}},
      {"state:active",
       {"active",     "actives",   "actif",    "actifs", "aktiv",  "aktive", "activo",
        "activos",    "activa",    "activas",  "ativo",  "ativos", "ativa",  "ativas",
        "unfinished", "unchecked", "unticked", "未完了", "进行中", "未完成"}},
      {"state:completed",
       {"completed",  "complete",   "done",        "finished",    "ticked",
        "checked",    "terminé",    "terminée",    "terminées",   "terminés",
        "cochée",     "cochées",    "erledigt",    "erledigte",   "abgeschlossen",
        "completado", "completada", "completadas", "completados", "concluído",
        "concluída",  "concluídas", "完了",        "已完成",      "完成"}},
      {"state:open",
       {"open", "ouvert", "ouverte", "offen", "offene", "abierto", "abierta", "aberto", "aberta"}},
      {"state:closed",
       {"closed", "fermé", "fermée", "geschlossen", "cerrado", "cerrada", "fechado", "fechada"}},
      {"state:before", {"before", "earlier", "avant", "vor", "vorher", "antes", "以前", "之前"}},
      {"state:after", {"after", "après", "nach", "nachdem", "después", "depois", "以降", "之后"}},
      // Controls.
      {"button",
       {"button", "buttons", "btn", "cta", "bouton", "boutons", "schaltfläche", "knopf", "botón",
        "boton", "botones", "botão", "botao", "ボタン", "按钮", "按鈕"}},
      {"link", {"link", "links", "lien", "enlace", "リンク", "链接"}},
      {"arrow", {"arrow", "chevron", "flèche", "pfeil", "flecha", "seta", "矢印", "箭头"}},
      {"icon", {"icon", "icons", "icône", "symbol", "icono", "ícone", "アイコン", "图标"}},
      {"field",
       {"field", "fields", "input", "textbox", "box", "champ", "feld", "eingabefeld", "campo",
        "入力欄", "输入框", "欄"}},
      {"checkbox", {"checkbox", "kontrollkästchen", "casilla", "チェックボックス", "复选框"}},
      {"toggle", {"toggle", "switch", "interrupteur", "schalter", "interruptor", "トグル", "开关"}},
      {"menu", {"menu", "dropdown", "menü", "menú", "メニュー", "菜单", "下拉"}},
      {"tab", {"tab", "onglet", "reiter", "pestaña", "aba", "タブ", "标签页"}},
      {"filter", {"filter", "filtre", "filtro", "フィルター", "フィルタ", "筛选", "过滤"}},
      {"label",
       {"label", "labels", "chip", "chips", "tag", "tags", "étiquette", "étiquettes", "etiqueta",
        "etiquetas", "ラベル", "标签"}},
      {"horizontal",
       {"horizontal", "horizontally", "sideways", "horizontale", "horizontalement", "waagerecht",
        "横", "横向"}},
      {"increase",
       {"increase", "increases", "increments", "increment", "accumulates", "accumulate", "grows",
        "augmente", "steigt", "aumenta", "増え", "增加"}},
      {"decrease",
       {"decrease", "decreases", "decrements", "diminue", "sinkt", "disminuye", "diminui", "減",
        "减少"}},
      {"clear",
       {"clears", "cleared", "empties", "emptied", "wipes", "wiped", "efface", "leert", "limpa",
        "クリア", "清空"}},
      {"distorted",
       {"distorted", "stretched", "squashed", "squished", "squeezed", "déformé", "verzerrt",
        "distorsionado", "distorcido", "歪", "变形", "拉伸"}},
      {"below",
       {"below", "under", "underneath", "beneath", "sous", "unter", "debajo", "abaixo", "下に",
        "下方"}},
      {"highlight",
       {"highlight", "highlights", "highlighted", "surligné", "hervorgehoben", "resaltado",
        "destacado", "ハイライト", "強調", "高亮"}},
      {"month", {"month", "mois", "monat", "mes", "mês", "月"}},
      {"yesterday", {"yesterday", "hier", "gestern", "ayer", "ontem", "前日", "昨天"}},
      {"product",
       {"product", "products", "produit", "produits", "produkt", "producto", "productos", "produto",
        "produtos", "artículos", "artículo", "商品"}},
      {"match",
       {"match", "matches", "correspond", "correspondent", "übereinstimmen", "coinciden",
        "coincidem", "一致"}},
      {"position",
       {"position", "positioned", "misaligned", "misplaced", "offset", "alignment", "aligned",
        "placement", "posición", "posição", "位置", "ずれ", "偏移", "错位"}},
      {"color", {"color", "colour", "colors", "colours", "couleur", "farbe", "cor", "色", "颜色"}},
      {"size", {"size", "sized", "tiny", "taille", "größe", "tamaño", "tamanho", "サイズ", "大小"}},
      {"view", {"view", "vue", "ansicht", "vista", "visão", "ビュー", "视图"}},
      {"hidden",
       {"hidden", "invisible", "unseen", "caché", "cachée", "versteckt", "oculto", "oculta",
        "escondido", "隠れ", "隐藏"}},
      {"confirm",
       {"confirm", "confirmation", "confirmer", "bestätigen", "bestätigung", "confirmar",
        "confirmação", "確認", "确认"}},
      {"modal",
       {"modal", "dialog", "popup", "popover", "dialogue", "diálogo", "ダイアログ", "弹窗",
        "对话框"}},
      {"panel", {"panel", "section", "panneau", "bereich", "painel", "パネル", "面板"}},
      // Operations.
      {"click", {"click",    "clicking", "clicked", "press",  "pressing", "pressed", "tap",
                 "tapped",   "hit",      "cliquer", "cliqué", "clic",     "klick",   "klicken",
                 "geklickt", "drücken",  "pulsar",  "pulsé",  "clicar",   "clique",  "clicou",
                 "cliquei",  "クリック", "押",      "点击",   "单击"}},
      {"type", {"type",     "typing",  "typed",   "enter",   "entering", "entered",  "fill",
                "filling",  "saisir",  "saisi",   "saisie",  "taper",    "eingeben", "eingegeben",
                "escribir", "escribí", "digitar", "digitei", "入力",     "输入",     "填写"}},
      {"select",
       {"select", "selecting", "selected", "choose", "choosing", "pick", "sélectionner",
        "auswählen", "seleccionar", "selecionar", "選択", "选择"}},
      {"delete",
       {"delete", "deleting", "deleted", "remove", "removing", "removed", "trash", "supprimer",
        "supprimé", "löschen", "gelöscht", "eliminar", "borrar", "excluir", "apagar", "削除",
        "删除", "移除"}},
      {"save", {"save",       "saving",      "saved",     "persist",     "persisted",
                "stick",      "sticks",      "keep",      "kept",        "enregistrer",
                "enregistré", "sauvegarder", "speichern", "gespeichert", "conserva",
                "conservan",  "conserve",    "conservé",  "mantiene",    "mantém",
                "guardar",    "guardado",    "salvar",    "salvo",       "保存"}},
      {"reload",
       {"reload",   "reloading", "reloaded",     "refresh",    "refreshing", "refreshed",
        "f5",       "recharger", "rechargement", "actualiser", "neuladen",   "aktualisieren",
        "recargar", "refrescar", "recarga",      "recarregar", "atualizar",  "再読み込み",
        "リロード", "更新",      "刷新",         "重新加载"}},
      {"lost", {"lost",        "lose",       "loses",     "revert",       "reverts",     "reverted",
                "reset",       "resets",     "disappear", "disappears",   "gone",        "vanish",
                "desaparecen", "desaparece", "disparaît", "verschwindet", "desaparecem", "perdu",
                "perdue",      "verloren",   "perdido",   "perdida",      "perdeu",      "消え",
                "消失",        "丢失"}},
      {"send",
       {"send", "sending", "sent", "envoyer", "envoyé", "senden", "gesendet", "enviar", "enviado",
        "送信", "发送"}},
      {"submit", {"submit", "submits", "submitting", "submitted", "soumettre", "absenden", "提交"}},
      {"open",
       {"opens", "opening", "opened", "expand", "expanding", "expanded", "ouvrir", "ouvre",
        "öffnen", "öffnet", "abrir", "abre", "開", "打开", "展开"}},
      {"close",
       {"close", "closes", "closing", "collapse", "collapsed", "shut", "fermer", "schließen",
        "cerrar", "fechar", "閉じ", "关闭"}},
      {"drag",
       {"drag", "dragging", "dragged", "glisser", "ziehen", "arrastrar", "arrastar", "ドラッグ",
        "拖"}},
      {"scroll",
       {"scroll", "scrolls", "scrolling", "pans", "défiler", "scrollen", "desplazar", "rolar",
        "スクロール", "滚动"}},
      {"sort", {"sort", "sorting", "sorted", "trier", "sortieren", "ordenar", "並べ替え", "排序"}},
      {"login",
       {"login", "log in", "signin", "connexion", "anmelden", "anmeldung", "ログイン", "登录"}},
      // What is seen.
      {"show",
       {"display", "displays", "displayed", "appear", "appears", "visible", "affiche", "affichent",
        "afficher", "zeigt", "angezeigt", "muestra", "aparece", "mostra", "aparecem", "表示",
        "显示"}},
      {"empty",
       {"empty", "blank", "vide", "leer", "leere", "vacío", "vacia", "vacía", "vazio", "vazia",
        "空"}},
      {"stay",
       {"stay", "stays", "remain", "remains", "still", "keeps", "reste", "restent", "bleibt",
        "sigue", "siguen", "continua", "continúa", "permanece", "まま", "仍"}},
      {"wrong",
       {"wrong", "incorrect", "faux", "fausse", "falsch", "falsche", "incorrecto", "errado",
        "errada", "間違", "错误", "不正确"}},
      {"overlap",
       {"overlap", "overlaps", "over", "covers", "cover", "covered", "sobreposto", "tapa",
        "recouvre", "überlappt", "überdeckt", "重な", "遮挡", "覆盖"}},
      {"cut",
       {"cut", "clipped", "cropped", "truncated", "tronqué", "abgeschnitten", "cortado", "截断",
        "切れ"}},
      {"overflow",
       {"overflow", "overflows", "wider", "déborde", "überläuft", "desborda", "はみ出"}},
      // Places and things of most apps.
      {"console", {"console", "devtools", "konsole", "consola", "コンソール", "控制台"}},
      {"request",
       {"request", "requests", "call", "requête", "anfrage", "solicitud", "requisição",
        "リクエスト", "请求"}},
      {"response",
       {"response", "réponse", "antwort", "respuesta", "resposta", "レスポンス", "响应"}},
      {"list",
       {"list", "listing", "tree", "table", "liste", "lista", "tabelle", "tabla", "tabela", "一覧",
        "リスト", "列表", "表格"}},
      {"row", {"row", "rows", "line", "ligne", "zeile", "fila", "linha"}},
      {"cart",
       {"cart", "basket", "panier", "warenkorb", "carrito", "carrinho", "カート", "购物车"}},
      {"wishlist",
       {"wishlist", "favorites", "favourites", "favoris", "wunschliste", "favoritos", "お気に入り",
        "收藏"}},
      {"item",
       {"item", "items", "todo", "todos", "task", "tasks", "entry", "tâche", "tâches", "aufgabe",
        "aufgaben", "eintrag", "tarea", "tareas", "tarefa", "tarefas", "タスク", "任务", "项目"}},
      {"message",
       {"message", "messages", "mensaje", "mensajes", "mensagem", "nachricht", "メッセージ",
        "消息"}},
      {"user",
       {"user", "users", "benutzer", "utilisateur", "usuario", "usuário", "ユーザー", "用户"}},
      {"event",
       {"event", "events", "termin", "événement", "evento", "compromisso", "イベント", "予定",
        "事件"}},
      {"title", {"title", "titre", "titel", "título", "タイトル", "标题"}},
      {"name", {"name", "nom", "nombre", "nome", "名前", "名称"}},
      {"password", {"password", "mot", "passwort", "contraseña", "senha", "パスワード", "密码"}},
      {"email", {"email", "e-mail", "mail", "courriel", "correo", "メール", "邮箱"}},
      {"image",
       {"image", "images", "photo", "picture", "img", "bild", "imagen", "imagem", "画像", "图片"}},
      {"mobile",
       {"mobile", "phone", "narrow", "iphone", "móvil", "celular", "handy", "手机", "スマホ",
        "窄"}},
      {"screen", {"screen", "viewport", "écran", "bildschirm", "pantalla", "tela", "画面", "屏幕"}},
      {"width", {"width", "wide", "largeur", "breite", "ancho", "largura", "幅", "宽度"}},
      {"today", {"today", "aujourd'hui", "heute", "hoy", "hoje", "今日", "今天"}},
      {"week", {"week", "semaine", "woche", "semana", "週", "周"}},
      {"day", {"day", "date", "jour", "día", "dia", "日付", "日期"}},
      {"count", {"count", "counter", "badge", "compteur", "zähler", "contador", "件数", "计数"}},
      {"required",
       {"required", "mandatory", "obligatoire", "pflicht", "obligatorio", "obrigatório", "必須",
        "必填"}},
      {"accept",
       {"accept", "accepts", "accepted", "allows", "lets", "accepte", "acceptée", "akzeptiert",
        "acepta", "aceptado", "aceita", "aceito", "受け付け", "允许", "接受"}},
      {"reject",
       {"reject", "rejects", "rejected", "refuses", "refused", "refuse", "refusé", "refusés",
        "abgelehnt", "rechaza", "rechazado", "rejeita", "recusa", "拒否", "拒绝"}},
      {"error", {"error", "errors", "erreur", "fehler", "エラー", "报错"}},
  };
  return concepts;
}

// Holds the lookup tables built from Concepts. The string_views point into the static Concepts
// data and the literals behind it, so they stay valid for the whole program.
struct Tables {
  std::unordered_map<std::string_view, std::string_view> words;
  // Entries of unspaced scripts, longest first.
  std::vector<std::pair<std::string_view, std::string_view>> unspaced;
};

// Returns true as soon as any rune in the word belongs to a script written without spaces. For
// example, "ボタン" goes to the unspaced list, while "botão" and "log in" go to the whole-word map.
bool HasUnspacedRune(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (IsUnspacedRune(d.rune)) return true;
    i += d.size;
  }
  return false;
}

// Built once from Concepts. A word listed under two concepts keeps the first, because emplace does
// not overwrite an existing key.
const Tables& Lexicon() {
  static const Tables tables = [] {
    Tables t;
    for (const Concept& c : Concepts()) {
      for (std::string_view w : c.words) {
        if (HasUnspacedRune(w)) {
          t.unspaced.emplace_back(w, c.name);
        } else {
          t.words.emplace(w, c.name);
        }
      }
    }
    // Longest first, so that at one position a longer entry wins over a shorter one it begins
    // with. For example, "标签页" (tab, 9 bytes) is tried before "标签" (label, 6 bytes). stable_sort
    // keeps the Concepts order among entries of equal length.
    std::stable_sort(t.unspaced.begin(), t.unspaced.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return t;
  }();
  return tables;
}

}  // namespace

// Tries the exact lower-cased word first, then its stem, so an inflected form not listed can still
// reach its concept through the stem. Returns an empty view when neither form is known, so callers
// should test empty() and not compare against a concept name.
std::string_view ConceptOfWord(std::string_view lower_word, std::string_view stem) {
  const auto& words = Lexicon().words;
  if (auto it = words.find(lower_word); it != words.end()) return it->second;
  if (auto it = words.find(stem); it != words.end()) return it->second;
  return "";
}

// Scans a run of unspaced text from left to right. At each position, the first entry that matches
// is taken, and because the list is longest first that is the longest match. The result holds each
// concept once, in the order first found.
std::vector<std::string_view> ConceptsInUnspaced(std::string_view run) {
  std::vector<std::string_view> out;
  const auto& entries = Lexicon().unspaced;
  size_t i = 0;
  while (i < run.size()) {
    // With no match, the scan moves forward by one whole rune, so it never lands in the middle of
    // a multi-byte character.
    size_t step = DecodeRune(run, i).size;
    for (const auto& [word, name] : entries) {
      if (run.substr(i).starts_with(word)) {
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
        // Skipping the whole matched word keeps its tail from matching again. In "未完成", the entry
        // "未完成" gives state:active, and the scan then skips past it, so "完成" inside it never adds
        // state:completed.
        step = word.size();
        break;
      }
    }
    i += step;
  }
  return out;
}

// These are the concepts that name a clickable control. "view" is a selector but not a control, so
// IsControlConcept("view") is false even though ControlKind maps "view" to "filter".
bool IsControlConcept(std::string_view concept_name) {
  static const std::unordered_set<std::string_view> controls = {
      "button", "link", "checkbox", "toggle", "menu", "tab", "filter", "arrow"};
  return controls.contains(concept_name);
}

// Folds related controls into one kind, so a report that says "toggle" and one that says "button"
// name the same control. "toggle" becomes "button", and "tab", "filter" and "view" become
// "filter"; for example, "tab" gives "filter". Any other name, such as "link", is returned
// unchanged.
std::string_view ControlKind(std::string_view concept_name) {
  if (concept_name == "toggle") return "button";
  if (IsSelectorConcept(concept_name)) return "filter";
  return concept_name;
}

bool IsSelectorConcept(std::string_view concept_name) {
  return concept_name == "filter" || concept_name == "tab" || concept_name == "view";
}

// These concepts name a property of an element, not the element itself or an action on it.
bool IsAspectConcept(std::string_view concept_name) {
  return concept_name == "position" || concept_name == "color" || concept_name == "size" ||
         concept_name == "name" || concept_name == "label";
}

// True for the eight state concepts at the top of Concepts, the only names with the "state:"
// prefix.
bool IsStateConcept(std::string_view concept_name) { return concept_name.starts_with("state:"); }

}  // namespace qv::knowledge
