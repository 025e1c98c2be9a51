// The screen messages: one row per UiText, in its order, each in the 13 languages in Language
// order. Plain data, kept together per message so a translator sees the English text beside every
// translation. Each message keeps the placeholders, leading blanks and line breaks of its English
// text.
#include "settings/ui_texts.hpp"

#include <iterator>

#include "util/packed_texts.hpp"

namespace velto::settings {
namespace {

// Position alone ties a string to its language; the trailing language marks are only comments, and
// the two asserts below are about rows, so swapped translations within a row still compile. In
// HelpText adjacent literals join into one string and only the comma ends a language: a comma lost
// there merges two languages and moves the later ones up a column. Placeholders go by name, so a
// translation may move them, as Polish does in "zmiany: {count}". Labels such as ServerLabel are
// padded with blanks to 13 characters where the words fit: "Server:" takes 7 and 6 blanks follow.
constexpr util::NamedRow<UiText, kLanguageCount> kRows[] = {
    {UiText::AdoptFound,
     {
         "Found an Ulvrax installation",             // en
         "Se encontró una instalación de Ulvrax",    // es
         "Foi encontrada uma instalação do Ulvrax",  // pt
         "Installation d'Ulvrax trouvée",            // fr
         "Eine Ulvrax-Installation wurde gefunden",  // de
         "Trovata un'installazione di Ulvrax",       // it
         "S-a găsit o instalare Ulvrax",             // ro
         "S'ha trobat una instal·lació d'Ulvrax",    // ca
         "Atopouse unha instalación de Ulvrax",      // gl
         "Ulvrax instalazio bat aurkitu da",         // eu
         "Een Ulvrax-installatie gevonden",          // nl
         "Znaleziono instalację Ulvrax",             // pl
         "Hittade en Ulvrax-installation",           // sv
     }},
    {UiText::AdoptCounts,
     {
         "{observations} memories, {sessions} sessions, {prompts} prompts, {relations} relations",         // en
         "{observations} memorias, {sessions} sesiones, {prompts} prompts, {relations} relaciones",        // es
         "{observations} memórias, {sessions} sessões, {prompts} prompts, {relations} relações",           // pt
         "{observations} souvenirs, {sessions} sessions, {prompts} prompts, {relations} relations",        // fr
         "{observations} Erinnerungen, {sessions} Sitzungen, {prompts} Prompts, {relations} Beziehungen",  // de
         "{observations} memorie, {sessions} sessioni, {prompts} prompt, {relations} relazioni",           // it
         "{observations} memorii, {sessions} sesiuni, {prompts} prompturi, {relations} relații",           // ro
         "{observations} memòries, {sessions} sessions, {prompts} prompts, {relations} relacions",         // ca
         "{observations} memorias, {sessions} sesións, {prompts} prompts, {relations} relacións",          // gl
         "{observations} memoria, {sessions} saio, {prompts} prompt, {relations} erlazio",                 // eu
         "{observations} herinneringen, {sessions} sessies, {prompts} prompts, {relations} relaties",      // nl
         "Wspomnienia: {observations}, sesje: {sessions}, prompty: {prompts}, relacje: {relations}",       // pl
         "{observations} minnen, {sessions} sessioner, {prompts} promptar, {relations} relationer",        // sv
     }},
    {UiText::AdoptQuestion,
     {
         "Adopt these memories into Velto?",         // en
         "¿Adoptar estas memorias en Velto?",        // es
         "Adotar estas memórias no Velto?",          // pt
         "Adopter ces souvenirs dans Velto ?",       // fr
         "Diese Erinnerungen in Velto übernehmen?",  // de
         "Adottare queste memorie in Velto?",        // it
         "Preiei aceste memorii în Velto?",          // ro
         "Vols adoptar aquestes memòries a Velto?",  // ca
         "Adoptar estas memorias en Velto?",         // gl
         "Memoria hauek Veltora ekarri?",            // eu
         "Deze herinneringen overnemen in Velto?",   // nl
         "Przenieść te wspomnienia do Velto?",       // pl
         "Ta över de här minnena i Velto?",          // sv
     }},
    {UiText::AdoptYes,
     {
         "Yes, bring them across",  // en
         "Sí, traerlas",            // es
         "Sim, trazê-las",          // pt
         "Oui, les reprendre",      // fr
         "Ja, mitnehmen",           // de
         "Sì, portale qui",         // it
         "Da, adu-le",              // ro
         "Sí, porta-les",           // ca
         "Si, traelas",             // gl
         "Bai, ekarri",             // eu
         "Ja, neem ze mee",         // nl
         "Tak, przenieś je",        // pl
         "Ja, ta med dem",          // sv
     }},
    {UiText::AdoptNo,
     {
         "No, start empty",        // en
         "No, empezar de cero",    // es
         "Não, começar do zero",   // pt
         "Non, partir de zéro",    // fr
         "Nein, leer beginnen",    // de
         "No, parti da zero",      // it
         "Nu, începe de la zero",  // ro
         "No, comença de zero",    // ca
         "Non, comezar de cero",   // gl
         "Ez, hutsetik hasi",      // eu
         "Nee, leeg beginnen",     // nl
         "Nie, zacznij od zera",   // pl
         "Nej, börja tomt",        // sv
     }},
    {UiText::AgentsQuestion,
     {
         "Which agents should Velto configure?",        // en
         "¿Qué agentes debe configurar Velto?",         // es
         "Que agentes deve o Velto configurar?",        // pt
         "Quels agents Velto doit-il configurer ?",     // fr
         "Welche Agenten soll Velto einrichten?",       // de
         "Quali agenti deve configurare Velto?",        // it
         "Ce agenți să configureze Velto?",             // ro
         "Quins agents ha de configurar Velto?",        // ca
         "Que axentes debe configurar Velto?",          // gl
         "Zein agente konfiguratu behar ditu Veltok?",  // eu
         "Welke agents moet Velto instellen?",          // nl
         "Których agentów ma skonfigurować Velto?",     // pl
         "Vilka agenter ska Velto konfigurera?",        // sv
     }},
    {UiText::AgentWillBeRemoved,
     {
         "will be removed",    // en
         "se eliminará",       // es
         "será removido",      // pt
         "sera retiré",        // fr
         "wird entfernt",      // de
         "verrà rimosso",      // it
         "va fi eliminat",     // ro
         "s'eliminarà",        // ca
         "eliminarase",        // gl
         "kenduko da",         // eu
         "wordt verwijderd",   // nl
         "zostanie usunięty",  // pl
         "tas bort",           // sv
     }},
    {UiText::AgentWillBeInstalled,
     {
         "will be installed",       // en
         "se instalará",            // es
         "será instalado",          // pt
         "sera installé",           // fr
         "wird installiert",        // de
         "verrà installato",        // it
         "va fi instalat",          // ro
         "s'instal·larà",           // ca
         "instalarase",             // gl
         "instalatuko da",          // eu
         "wordt geïnstalleerd",     // nl
         "zostanie zainstalowany",  // pl
         "installeras",             // sv
     }},
    {UiText::HooksQuestion,
     {
         "Install the lifecycle hooks that keep memory automatic in {agents}?",                        // en
         "¿Instalar los hooks de ciclo de vida que mantienen la memoria automática en {agents}?",      // es
         "Instalar os hooks de ciclo de vida que mantêm a memória automática em {agents}?",            // pt
         "Installer les hooks de cycle de vie qui rendent la mémoire automatique dans {agents} ?",     // fr
         "Die Lifecycle-Hooks installieren, die das Gedächtnis in {agents} automatisch führen?",       // de
         "Installare gli hook del ciclo di vita che rendono automatica la memoria in {agents}?",       // it
         "Instalezi hook-urile de ciclu de viață care țin memoria automată în {agents}?",              // ro
         "Vols instal·lar els hooks de cicle de vida que mantenen la memòria automàtica a {agents}?",  // ca
         "Instalar os hooks de ciclo de vida que manteñen a memoria automática en {agents}?",          // gl
         "{agents} agenteetan memoria automatikoki mantentzen duten bizi-zikloko hookak instalatu?",   // eu
         "De lifecycle-hooks installeren die het geheugen in {agents} automatisch bijhouden?",         // nl
         "Zainstalować hooki cyklu życia, które utrzymują automatyczną pamięć w {agents}?",            // pl
         "Installera livscykel-hookarna som håller minnet automatiskt i {agents}?",                    // sv
     }},
    {UiText::HooksYes,
     {
         "Yes",  // en
         "Sí",   // es
         "Sim",  // pt
         "Oui",  // fr
         "Ja",   // de
         "Sì",   // it
         "Da",   // ro
         "Sí",   // ca
         "Si",   // gl
         "Bai",  // eu
         "Ja",   // nl
         "Tak",  // pl
         "Ja",   // sv
     }},
    {UiText::HooksNo,
     {
         "No, MCP tools only",             // en
         "No, solo las herramientas MCP",  // es
         "Não, só as ferramentas MCP",     // pt
         "Non, seulement les outils MCP",  // fr
         "Nein, nur die MCP-Werkzeuge",    // de
         "No, solo gli strumenti MCP",     // it
         "Nu, doar uneltele MCP",          // ro
         "No, només les eines MCP",        // ca
         "Non, só as ferramentas MCP",     // gl
         "Ez, MCP tresnak bakarrik",       // eu
         "Nee, alleen de MCP-tools",       // nl
         "Nie, tylko narzędzia MCP",       // pl
         "Nej, bara MCP-verktygen",        // sv
     }},
    {UiText::VoiceQuestion,
     {
         "How much should {name} say out loud?",          // en
         "¿Cuánto debe decir {name} en voz alta?",        // es
         "Quanto deve {name} dizer em voz alta?",         // pt
         "Combien {name} doit-il parler à voix haute ?",  // fr
         "Wie viel soll {name} laut sagen?",              // de
         "Quanto deve parlare {name} ad alta voce?",      // it
         "Cât să spună {name} cu voce tare?",             // ro
         "Quant ha de dir {name} en veu alta?",           // ca
         "Canto debe dicir {name} en voz alta?",          // gl
         "Zenbat esan behar du {name}ek ozen?",           // eu
         "Hoeveel moet {name} hardop zeggen?",            // nl
         "Ile {name} ma mówić na głos?",                  // pl
         "Hur mycket ska {name} säga högt?",              // sv
     }},
    {UiText::VoiceAll,
     {
         "greeting, hints, captures and reminders",                // en
         "saludo, pistas, capturas y recordatorios",               // es
         "saudação, dicas, capturas e lembretes",                  // pt
         "salutation, conseils, captures et rappels",              // fr
         "Begrüßung, Tipps, Mitschriften und Hinweise",            // de
         "saluto, suggerimenti, catture e promemoria",             // it
         "salut, sugestii, capturi și mementouri",                 // ro
         "salutació, pistes, captures i recordatoris",             // ca
         "saúdo, pistas, capturas e lembretes",                    // gl
         "agurra, iradokizunak, harrapaketak eta gogorarazpenak",  // eu
         "begroeting, tips, vastleggingen en reminders",           // nl
         "powitanie, wskazówki, zapisy i przypomnienia",           // pl
         "hälsning, tips, fångster och påminnelser",               // sv
     }},
    {UiText::VoiceReminders,
     {
         "the save reminder only",             // en
         "solo el recordatorio de guardar",    // es
         "só o lembrete para guardar",         // pt
         "seulement le rappel d'enregistrer",  // fr
         "nur der Hinweis zum Speichern",      // de
         "solo il promemoria per salvare",     // it
         "doar mementoul de salvare",          // ro
         "només el recordatori de desar",      // ca
         "só o lembrete de gardar",            // gl
         "gordetzeko gogorarazpena bakarrik",  // eu
         "alleen de reminder om op te slaan",  // nl
         "tylko przypomnienie o zapisaniu",    // pl
         "bara påminnelsen om att spara",      // sv
     }},
    {UiText::VoiceQuiet,
     {
         "nothing, not even the reminder to save",          // en
         "nada, ni siquiera el recordatorio de guardar",    // es
         "nada, nem sequer o lembrete para guardar",        // pt
         "rien, pas même le rappel d'enregistrer",          // fr
         "nichts, nicht einmal der Hinweis zum Speichern",  // de
         "niente, nemmeno il promemoria per salvare",       // it
         "nimic, nici măcar mementoul de salvare",          // ro
         "res, ni tan sols el recordatori de desar",        // ca
         "nada, nin sequera o lembrete de gardar",          // gl
         "ezer ez, ezta gordetzeko gogorarazpena ere",      // eu
         "niets, zelfs niet de reminder om op te slaan",    // nl
         "nic, nawet przypomnienia o zapisaniu",            // pl
         "ingenting, inte ens påminnelsen om att spara",    // sv
     }},
    {UiText::InterfaceLanguageQuestion,
     {
         "Which language should Velto speak to you in?",     // en
         "¿En qué idioma debe hablarte Velto?",              // es
         "Em que idioma deve o Velto falar contigo?",        // pt
         "Dans quelle langue Velto doit-il te parler ?",     // fr
         "In welcher Sprache soll Velto mit dir sprechen?",  // de
         "In quale lingua deve parlarti Velto?",             // it
         "În ce limbă să-ți vorbească Velto?",               // ro
         "En quin idioma t'ha de parlar Velto?",             // ca
         "En que idioma debe falarche Velto?",               // gl
         "Zein hizkuntzatan hitz egin behar dizu Veltok?",   // eu
         "In welke taal moet Velto tegen je praten?",        // nl
         "W jakim języku Velto ma do ciebie mówić?",         // pl
         "Vilket språk ska Velto tala med dig på?",          // sv
     }},
    {UiText::MachineTranslation,
     {
         "machine translation",      // en
         "traducción automática",    // es
         "tradução automática",      // pt
         "traduction automatique",   // fr
         "maschinelle Übersetzung",  // de
         "traduzione automatica",    // it
         "traducere automată",       // ro
         "traducció automàtica",     // ca
         "tradución automática",     // gl
         "itzulpen automatikoa",     // eu
         "machinevertaling",         // nl
         "tłumaczenie maszynowe",    // pl
         "maskinöversättning",       // sv
     }},
    {UiText::InterfaceLanguageNote,
     {
         "  Velto's own screens: the panels, the menus, the help and this page.",                // en
         "  Las pantallas propias de Velto: los paneles, los menús, la ayuda y esta página.",    // es
         "  Os ecrãs do próprio Velto: os painéis, os menus, a ajuda e esta página.",            // pt
         "  Les écrans de Velto lui-même : les panneaux, les menus, l'aide et cette page.",      // fr
         "  Veltos eigene Bildschirme: die Fenster, die Menüs, die Hilfe und diese Seite.",      // de
         "  Le schermate di Velto stesso: i pannelli, i menu, l'aiuto e questa pagina.",         // it
         "  Ecranele proprii ale lui Velto: panourile, meniurile, ajutorul și această pagină.",  // ro
         "  Les pantalles pròpies de Velto: els panells, els menús, l'ajuda i aquesta pàgina.",  // ca
         "  As pantallas propias de Velto: os paneis, os menús, a axuda e esta páxina.",         // gl
         "  Veltoren beraren pantailak: panelak, menuak, laguntza eta orri hau.",                // eu
         "  De schermen van Velto zelf: de panelen, de menu's, de hulp en deze pagina.",         // nl
         "  Własne ekrany Velto: panele, menu, pomoc i ta strona.",                              // pl
         "  Veltos egna skärmar: panelerna, menyerna, hjälpen och den här sidan.",               // sv
     }},
    {UiText::InterfaceLanguageOthersNote,
     {
         "  What {name} says and what memories are written in are set on their own.",                           // en
         "  Lo que dice {name} y el idioma de las memorias se configuran por separado.",                        // es
         "  O que {name} diz e o idioma em que as memórias são escritas definem-se à parte.",                   // pt
         "  Ce que dit {name} et la langue des souvenirs se règlent à part.",                                   // fr
         "  Was {name} sagt und in welcher Sprache Erinnerungen geschrieben werden, stellst du getrennt ein.",  // de
         "  Ciò che dice {name} e la lingua in cui si scrivono le memorie si impostano a parte.",               // it
         "  Ce spune {name} și limba în care se scriu memoriile se setează separat.",                           // ro
         "  El que diu {name} i l'idioma de les memòries es configuren a part.",                                // ca
         "  O que di {name} e o idioma das memorias configúranse á parte.",                                     // gl
         "  {name}ek esaten duena eta memorien hizkuntza bereiz ezartzen dira.",                                // eu
         "  Wat {name} zegt en in welke taal herinneringen worden geschreven, stel je apart in.",               // nl
         "  To, co mówi {name}, i język wspomnień ustawia się osobno.",                                         // pl
         "  Vad {name} säger och vilket språk minnen skrivs på ställs in var för sig.",                         // sv
     }},
    {UiText::VoiceLanguageQuestion,
     {
         "Which language should {name} speak in?",          // en
         "¿En qué idioma debe hablar {name}?",              // es
         "Em que idioma deve {name} falar?",                // pt
         "Dans quelle langue {name} doit-il parler ?",      // fr
         "In welcher Sprache soll {name} sprechen?",        // de
         "In quale lingua deve parlare {name}?",            // it
         "În ce limbă să vorbească {name}?",                // ro
         "En quin idioma ha de parlar {name}?",             // ca
         "En que idioma debe falar {name}?",                // gl
         "Zein hizkuntzatan hitz egin behar du {name}ek?",  // eu
         "In welke taal moet {name} spreken?",              // nl
         "W jakim języku ma mówić {name}?",                 // pl
         "Vilket språk ska {name} tala?",                   // sv
     }},
    {UiText::AsVelto,
     {
         "as Velto",          // en
         "como Velto",        // es
         "como o Velto",      // pt
         "comme Velto",       // fr
         "wie Velto",         // de
         "come Velto",        // it
         "ca Velto",          // ro
         "com Velto",         // ca
         "coma Velto",        // gl
         "Veltoren berdina",  // eu
         "zoals Velto",       // nl
         "jak Velto",         // pl
         "som Velto",         // sv
     }},
    {UiText::AsVeltoNote,
     {
         "whatever language Velto itself is speaking",               // en
         "el idioma en el que hable el propio Velto",                // es
         "o idioma que o próprio Velto estiver a falar",             // pt
         "la langue que Velto parle lui-même, quelle qu'elle soit",  // fr
         "die Sprache, die Velto selbst gerade spricht",             // de
         "la lingua che sta parlando Velto stesso",                  // it
         "limba pe care o vorbește Velto însuși",                    // ro
         "l'idioma que parli el mateix Velto",                       // ca
         "o idioma que fale o propio Velto",                         // gl
         "Veltok berak hitz egiten duen hizkuntza, dena delakoa",    // eu
         "de taal die Velto zelf spreekt, welke dat ook is",         // nl
         "język, którym mówi samo Velto, jakikolwiek by był",        // pl
         "det språk Velto självt talar, vilket det än är",           // sv
     }},
    {UiText::VoiceLanguageNote,
     {
         "  {name} speaks inside your agent's conversation, not only here.",             // en
         "  {name} habla dentro de la conversación de tu agente, no solo aquí.",         // es
         "  {name} fala dentro da conversa do teu agente, não só aqui.",                 // pt
         "  {name} parle dans la conversation de ton agent, pas seulement ici.",         // fr
         "  {name} spricht im Gespräch mit deinem Agenten, nicht nur hier.",             // de
         "  {name} parla nella conversazione del tuo agente, non solo qui.",             // it
         "  {name} vorbește în conversația agentului tău, nu doar aici.",                // ro
         "  {name} parla dins la conversa del teu agent, no només aquí.",                // ca
         "  {name} fala dentro da conversa do teu axente, non só aquí.",                 // gl
         "  {name}ek zure agentearen elkarrizketan hitz egiten du, ez hemen bakarrik.",  // eu
         "  {name} spreekt in het gesprek van je agent, niet alleen hier.",              // nl
         "  {name} mówi w rozmowie twojego agenta, nie tylko tutaj.",                    // pl
         "  {name} talar i din agents konversation, inte bara här.",                     // sv
     }},
    {UiText::MemoryLanguageQuestion,
     {
         "Which language should memories be written in?",               // en
         "¿En qué idioma deben escribirse las memorias?",               // es
         "Em que idioma devem ser escritas as memórias?",               // pt
         "Dans quelle langue les souvenirs doivent-ils être écrits ?",  // fr
         "In welcher Sprache sollen Erinnerungen geschrieben werden?",  // de
         "In quale lingua vanno scritte le memorie?",                   // it
         "În ce limbă să fie scrise memoriile?",                        // ro
         "En quin idioma s'han d'escriure les memòries?",               // ca
         "En que idioma deben escribirse as memorias?",                 // gl
         "Zein hizkuntzatan idatzi behar dira memoriak?",               // eu
         "In welke taal moeten herinneringen worden geschreven?",       // nl
         "W jakim języku mają być pisane wspomnienia?",                 // pl
         "Vilket språk ska minnen skrivas på?",                         // sv
     }},
    {UiText::AutoLanguage,
     {
         "auto",  // en
         "auto",  // es
         "auto",  // pt
         "auto",  // fr
         "auto",  // de
         "auto",  // it
         "auto",  // ro
         "auto",  // ca
         "auto",  // gl
         "auto",  // eu
         "auto",  // nl
         "auto",  // pl
         "auto",  // sv
     }},
    {UiText::AutoLanguageNote,
     {
         "the language you write in, whichever it is",             // en
         "el idioma en el que escribas, sea cual sea",             // es
         "o idioma em que escreves, seja ele qual for",            // pt
         "la langue dans laquelle tu écris, quelle qu'elle soit",  // fr
         "die Sprache, in der du schreibst, welche es auch ist",   // de
         "la lingua in cui scrivi, qualunque sia",                 // it
         "limba în care scrii, oricare ar fi",                     // ro
         "l'idioma en què escrius, sigui quin sigui",              // ca
         "o idioma no que escribas, sexa cal sexa",                // gl
         "zuk idazten duzun hizkuntza, dena delakoa",              // eu
         "de taal waarin je schrijft, welke dat ook is",           // nl
         "język, w którym piszesz, jakikolwiek by był",            // pl
         "språket du skriver på, vilket det än är",                // sv
     }},
    {UiText::FixedLanguageNote,
     {
         "always, however you are written to",                            // en
         "siempre, te escriban como te escriban",                         // es
         "sempre, seja qual for o idioma em que te escrevem",             // pt
         "toujours, quelle que soit la langue dans laquelle on t'écrit",  // fr
         "immer, egal in welcher Sprache man dir schreibt",               // de
         "sempre, in qualunque lingua ti si scriva",                      // it
         "mereu, în orice limbă ți s-ar scrie",                           // ro
         "sempre, t'escriguin com t'escriguin",                           // ca
         "sempre, escríbanche como che escriban",                         // gl
         "beti, zuri nola idatzi arren",                                  // eu
         "altijd, in welke taal er ook tegen je geschreven wordt",        // nl
         "zawsze, niezależnie od tego, jak się do ciebie pisze",          // pl
         "alltid, vilket språk man än skriver till dig på",               // sv
     }},
    {UiText::SavedKeepTheirLanguage,
     {
         "  Memories already saved keep the language they were written in.",                          // en
         "  Las memorias ya guardadas conservan el idioma en el que se escribieron.",                 // es
         "  As memórias já guardadas mantêm o idioma em que foram escritas.",                         // pt
         "  Les souvenirs déjà enregistrés gardent la langue dans laquelle ils ont été écrits.",      // fr
         "  Bereits gespeicherte Erinnerungen behalten die Sprache, in der sie geschrieben wurden.",  // de
         "  Le memorie già salvate mantengono la lingua in cui sono state scritte.",                  // it
         "  Memoriile deja salvate își păstrează limba în care au fost scrise.",                      // ro
         "  Les memòries ja desades conserven l'idioma en què es van escriure.",                      // ca
         "  As memorias xa gardadas conservan o idioma no que se escribiron.",                        // gl
         "  Dagoeneko gordetako memoriek idatzi ziren hizkuntza mantentzen dute.",                    // eu
         "  Al opgeslagen herinneringen houden de taal waarin ze geschreven zijn.",                   // nl
         "  Zapisane już wspomnienia zachowują język, w którym je napisano.",                         // pl
         "  Redan sparade minnen behåller språket de skrevs på.",                                     // sv
     }},
    {UiText::SavedKeepTheirLanguageCount,
     {
         "  Memories already saved keep the language they were written in and are not converted: {count} of them.",  // en
         "  Las memorias ya guardadas conservan el idioma en el que se escribieron y no se convierten: {count} en total.",  // es
         "  As memórias já guardadas mantêm o idioma em que foram escritas e não são convertidas: {count} no total.",  // pt
         "  Les souvenirs déjà enregistrés gardent la langue dans laquelle ils ont été écrits et ne sont pas convertis : {count} au total.",  // fr
         "  Bereits gespeicherte Erinnerungen behalten die Sprache, in der sie geschrieben wurden, und werden nicht umgewandelt: {count} Stück.",  // de
         "  Le memorie già salvate mantengono la lingua in cui sono state scritte e non vengono convertite: {count} in tutto.",  // it
         "  Memoriile deja salvate își păstrează limba în care au fost scrise și nu sunt convertite: {count} în total.",  // ro
         "  Les memòries ja desades conserven l'idioma en què es van escriure i no es converteixen: {count} en total.",  // ca
         "  As memorias xa gardadas conservan o idioma no que se escribiron e non se converten: {count} en total.",  // gl
         "  Dagoeneko gordetako memoriek idatzi ziren hizkuntza mantentzen dute eta ez dira bihurtzen: {count} guztira.",  // eu
         "  Al opgeslagen herinneringen houden de taal waarin ze geschreven zijn en worden niet omgezet: {count} in totaal.",  // nl
         "  Zapisane już wspomnienia zachowują język, w którym je napisano, i nie są konwertowane: łącznie {count}.",  // pl
         "  Redan sparade minnen behåller språket de skrevs på och konverteras inte: {count} stycken.",  // sv
     }},
    {UiText::TwoLanguagesWarning,
     {
         "  Changing this leaves the store in two languages, and a search finds",              // en
         "  Cambiar esto deja el almacén en dos idiomas, y una búsqueda encuentra",            // es
         "  Mudar isto deixa o arquivo em dois idiomas, e uma pesquisa encontra",              // pt
         "  Changer ceci laisse la base en deux langues, et une recherche trouve",             // fr
         "  Eine Änderung lässt den Speicher in zwei Sprachen zurück, und eine Suche findet",  // de
         "  Cambiarla lascia l'archivio in due lingue, e una ricerca trova",                   // it
         "  Schimbarea lasă arhiva în două limbi, iar o căutare găsește",                      // ro
         "  Canviar-ho deixa el magatzem en dos idiomes, i una cerca troba",                   // ca
         "  Cambiar isto deixa o almacén en dous idiomas, e unha busca atopa",                 // gl
         "  Hau aldatzeak biltegia bi hizkuntzatan uzten du, eta bilaketa batek",              // eu
         "  Dit wijzigen laat de opslag in twee talen achter, en een zoekopdracht vindt",      // nl
         "  Zmiana zostawia magazyn w dwóch językach, a wyszukiwanie znajduje",                // pl
         "  Att ändra detta lämnar lagret på två språk, och en sökning hittar",                // sv
     }},
    {UiText::TwoLanguagesWarningEnd,
     {
         "  the half it is asked in.",                                // en
         "  la mitad que está en el idioma de la pregunta.",          // es
         "  a metade que está no idioma da pergunta.",                // pt
         "  la moitié qui est dans la langue de la question.",        // fr
         "  nur die Hälfte, in deren Sprache gefragt wird.",          // de
         "  la metà che è nella lingua della domanda.",               // it
         "  doar jumătatea din limba în care se întreabă.",           // ro
         "  la meitat que és en l'idioma de la pregunta.",            // ca
         "  a metade que está no idioma da pregunta.",                // gl
         "  galdetzen den hizkuntzako erdia bakarrik aurkitzen du.",  // eu
         "  alleen de helft in de taal van de vraag.",                // nl
         "  tylko tę połowę, w której języku padło pytanie.",         // pl
         "  bara den halva som är på frågans språk.",                 // sv
     }},
    {UiText::OtherLanguageNote,
     {
         "  Any other language: set \"language\" in settings.json.",                   // en
         "  Cualquier otro idioma: define \"language\" en settings.json.",             // es
         "  Qualquer outro idioma: define \"language\" em settings.json.",             // pt
         "  Toute autre langue : définis \"language\" dans settings.json.",            // fr
         "  Jede andere Sprache: setze \"language\" in settings.json.",                // de
         "  Qualsiasi altra lingua: imposta \"language\" in settings.json.",           // it
         "  Orice altă limbă: setează \"language\" în settings.json.",                 // ro
         "  Qualsevol altre idioma: defineix \"language\" a settings.json.",           // ca
         "  Calquera outro idioma: define \"language\" en settings.json.",             // gl
         "  Beste edozein hizkuntza: ezarri \"language\" settings.json fitxategian.",  // eu
         "  Een andere taal: zet \"language\" in settings.json.",                      // nl
         "  Każdy inny język: ustaw \"language\" w settings.json.",                    // pl
         "  Något annat språk: ange \"language\" i settings.json.",                    // sv
     }},
    {UiText::NothingChanged,
     {
         "  Nothing was changed.",         // en
         "  No se cambió nada.",           // es
         "  Nada foi alterado.",           // pt
         "  Rien n'a été modifié.",        // fr
         "  Es wurde nichts geändert.",    // de
         "  Non è stato cambiato nulla.",  // it
         "  Nu s-a schimbat nimic.",       // ro
         "  No s'ha canviat res.",         // ca
         "  Non se cambiou nada.",         // gl
         "  Ez da ezer aldatu.",           // eu
         "  Er is niets gewijzigd.",       // nl
         "  Nic nie zostało zmienione.",   // pl
         "  Ingenting ändrades.",          // sv
     }},
    {UiText::WizardHint,
     {
         "  space select    enter continue    backspace back    esc quit",               // en
         "  espacio seleccionar    enter continuar    backspace volver    esc salir",    // es
         "  espaço selecionar    enter continuar    backspace voltar    esc sair",       // pt
         "  espace sélectionner    enter continuer    backspace retour    esc quitter",  // fr
         "  Leertaste auswählen    enter weiter    backspace zurück    esc beenden",     // de
         "  spazio seleziona    enter continua    backspace indietro    esc esci",       // it
         "  spațiu selectează    enter continuă    backspace înapoi    esc ieșire",      // ro
         "  espai selecciona    enter continua    backspace enrere    esc surt",         // ca
         "  espazo seleccionar    enter continuar    backspace volver    esc saír",      // gl
         "  zuriunea hautatu    enter jarraitu    backspace atzera    esc irten",        // eu
         "  spatie selecteren    enter doorgaan    backspace terug    esc afsluiten",    // nl
         "  spacja wybierz    enter dalej    backspace wstecz    esc wyjdź",             // pl
         "  mellanslag välj    enter fortsätt    backspace tillbaka    esc avsluta",     // sv
     }},
    {UiText::ChangeQuestion,
     {
         "What would you like to change?",  // en
         "¿Qué quieres cambiar?",           // es
         "O que gostarias de alterar?",     // pt
         "Que veux-tu modifier ?",          // fr
         "Was möchtest du ändern?",         // de
         "Cosa vuoi cambiare?",             // it
         "Ce ai vrea să schimbi?",          // ro
         "Què vols canviar?",               // ca
         "Que queres cambiar?",             // gl
         "Zer aldatu nahi duzu?",           // eu
         "Wat wil je wijzigen?",            // nl
         "Co chcesz zmienić?",              // pl
         "Vad vill du ändra?",              // sv
     }},
    {UiText::InterfaceLanguageLabel,
     {
         "Velto's language",    // en
         "Idioma de Velto",     // es
         "Idioma do Velto",     // pt
         "Langue de Velto",     // fr
         "Sprache von Velto",   // de
         "Lingua di Velto",     // it
         "Limba Velto",         // ro
         "Idioma de Velto",     // ca
         "Idioma de Velto",     // gl
         "Veltoren hizkuntza",  // eu
         "Taal van Velto",      // nl
         "Język Velto",         // pl
         "Veltos språk",        // sv
     }},
    {UiText::VoiceLanguageLabel,
     {
         "{name}'s language",          // en
         "Idioma de {name}",           // es
         "Idioma de {name}",           // pt
         "Langue de {name}",           // fr
         "Sprache von {name}",         // de
         "Lingua di {name}",           // it
         "Limba lui {name}",           // ro
         "Idioma de {name}",           // ca
         "Idioma de {name}",           // gl
         "{name}en hizkuntza",         // eu
         "Taal van {name}",            // nl
         "Język, którym mówi {name}",  // pl
         "{name}s språk",              // sv
     }},
    {UiText::MemoryLanguageLabel,
     {
         "Memory language",           // en
         "Idioma de las memorias",    // es
         "Idioma das memórias",       // pt
         "Langue des souvenirs",      // fr
         "Sprache der Erinnerungen",  // de
         "Lingua delle memorie",      // it
         "Limba memoriilor",          // ro
         "Idioma de les memòries",    // ca
         "Idioma das memorias",       // gl
         "Memorien hizkuntza",        // eu
         "Taal van herinneringen",    // nl
         "Język wspomnień",           // pl
         "Minnenas språk",            // sv
     }},
    {UiText::VoiceLabel,
     {
         "{name}'s voice",     // en
         "Voz de {name}",      // es
         "Voz de {name}",      // pt
         "Voix de {name}",     // fr
         "Stimme von {name}",  // de
         "Voce di {name}",     // it
         "Vocea lui {name}",   // ro
         "Veu de {name}",      // ca
         "Voz de {name}",      // gl
         "{name}en ahotsa",    // eu
         "Stem van {name}",    // nl
         "Ile mówi {name}",    // pl
         "{name}s röst",       // sv
     }},
    {UiText::PreferencesSaved,
     {
         "Preferences saved",          // en
         "Preferencias guardadas",     // es
         "Preferências guardadas",     // pt
         "Préférences enregistrées",   // fr
         "Einstellungen gespeichert",  // de
         "Preferenze salvate",         // it
         "Preferințe salvate",         // ro
         "Preferències desades",       // ca
         "Preferencias gardadas",      // gl
         "Hobespenak gordeta",         // eu
         "Voorkeuren opgeslagen",      // nl
         "Preferencje zapisane",       // pl
         "Inställningar sparade",      // sv
     }},
    {UiText::CouldNotAdopt,
     {
         "  could not adopt: {error}",           // en
         "  no se pudo adoptar: {error}",        // es
         "  não foi possível adotar: {error}",   // pt
         "  adoption impossible : {error}",      // fr
         "  Übernahme fehlgeschlagen: {error}",  // de
         "  impossibile adottare: {error}",      // it
         "  nu s-a putut prelua: {error}",       // ro
         "  no s'ha pogut adoptar: {error}",     // ca
         "  non se puido adoptar: {error}",      // gl
         "  ezin izan da ekarri: {error}",       // eu
         "  overnemen mislukt: {error}",         // nl
         "  nie udało się przenieść: {error}",   // pl
         "  kunde inte ta över: {error}",        // sv
     }},
    {UiText::CouldNotSavePreferences,
     {
         "  could not save preferences: {error}",                      // en
         "  no se pudieron guardar las preferencias: {error}",         // es
         "  não foi possível guardar as preferências: {error}",        // pt
         "  impossible d'enregistrer les préférences : {error}",       // fr
         "  Einstellungen konnten nicht gespeichert werden: {error}",  // de
         "  impossibile salvare le preferenze: {error}",               // it
         "  nu s-au putut salva preferințele: {error}",                // ro
         "  no s'han pogut desar les preferències: {error}",           // ca
         "  non se puideron gardar as preferencias: {error}",          // gl
         "  ezin izan dira hobespenak gorde: {error}",                 // eu
         "  voorkeuren opslaan mislukt: {error}",                      // nl
         "  nie udało się zapisać preferencji: {error}",               // pl
         "  kunde inte spara inställningarna: {error}",                // sv
     }},
    {UiText::CouldNotConfigure,
     {
         "  could not configure {agent}: {error}",               // en
         "  no se pudo configurar {agent}: {error}",             // es
         "  não foi possível configurar {agent}: {error}",       // pt
         "  impossible de configurer {agent} : {error}",         // fr
         "  {agent} konnte nicht eingerichtet werden: {error}",  // de
         "  impossibile configurare {agent}: {error}",           // it
         "  nu s-a putut configura {agent}: {error}",            // ro
         "  no s'ha pogut configurar {agent}: {error}",          // ca
         "  non se puido configurar {agent}: {error}",           // gl
         "  ezin izan da {agent} konfiguratu: {error}",          // eu
         "  {agent} instellen mislukt: {error}",                 // nl
         "  nie udało się skonfigurować {agent}: {error}",       // pl
         "  kunde inte konfigurera {agent}: {error}",            // sv
     }},
    {UiText::CouldNotRemove,
     {
         "  could not remove from {agent}: {error}",         // en
         "  no se pudo quitar de {agent}: {error}",          // es
         "  não foi possível remover de {agent}: {error}",   // pt
         "  impossible de retirer de {agent} : {error}",     // fr
         "  Entfernen aus {agent} fehlgeschlagen: {error}",  // de
         "  impossibile rimuovere da {agent}: {error}",      // it
         "  nu s-a putut elimina din {agent}: {error}",      // ro
         "  no s'ha pogut treure de {agent}: {error}",       // ca
         "  non se puido quitar de {agent}: {error}",        // gl
         "  ezin izan da {agent} agentetik kendu: {error}",  // eu
         "  verwijderen uit {agent} mislukt: {error}",       // nl
         "  nie udało się usunąć z {agent}: {error}",        // pl
         "  kunde inte ta bort från {agent}: {error}",       // sv
     }},
    {UiText::RemovedFrom,
     {
         "  removed from {agent}",       // en
         "  quitado de {agent}",         // es
         "  removido de {agent}",        // pt
         "  retiré de {agent}",          // fr
         "  aus {agent} entfernt",       // de
         "  rimosso da {agent}",         // it
         "  eliminat din {agent}",       // ro
         "  tret de {agent}",            // ca
         "  quitado de {agent}",         // gl
         "  {agent} agentetik kenduta",  // eu
         "  verwijderd uit {agent}",     // nl
         "  usunięto z {agent}",         // pl
         "  borttagen från {agent}",     // sv
     }},
    {UiText::RestartAgents,
     {
         "\n  restart them to pick it up",                    // en
         "\n  reinícialos para que lo apliquen",              // es
         "\n  reinicia-os para que o apliquem",               // pt
         "\n  redémarre-les pour qu'ils en tiennent compte",  // fr
         "\n  starte sie neu, damit sie es übernehmen",       // de
         "\n  riavviali perché lo applichino",                // it
         "\n  repornește-i ca să preia schimbarea",           // ro
         "\n  reinicia'ls perquè ho apliquin",                // ca
         "\n  reinícialos para que o apliquen",               // gl
         "\n  berrabiarazi itzazu aldaketa har dezaten",      // eu
         "\n  start ze opnieuw zodat ze het oppikken",        // nl
         "\n  uruchom je ponownie, żeby to przejęły",         // pl
         "\n  starta om dem så att de tar upp det",           // sv
     }},
    {UiText::WelcomeNote,
     {
         "Memories appear here as your agents save them.",                            // en
         "Las memorias aparecen aquí a medida que tus agentes las guardan.",          // es
         "As memórias aparecem aqui à medida que os teus agentes as guardam.",        // pt
         "Les souvenirs apparaissent ici à mesure que tes agents les enregistrent.",  // fr
         "Erinnerungen erscheinen hier, sobald deine Agenten sie speichern.",         // de
         "Le memorie compaiono qui man mano che i tuoi agenti le salvano.",           // it
         "Memoriile apar aici pe măsură ce agenții tăi le salvează.",                 // ro
         "Les memòries apareixen aquí a mesura que els teus agents les desen.",       // ca
         "As memorias aparecen aquí a medida que os teus axentes as gardan.",         // gl
         "Memoriak hemen agertzen dira zure agenteek gorde ahala.",                   // eu
         "Herinneringen verschijnen hier zodra je agents ze opslaan.",                // nl
         "Wspomnienia pojawiają się tutaj, gdy twoi agenci je zapisują.",             // pl
         "Minnen visas här när dina agenter sparar dem.",                             // sv
     }},
    {UiText::WelcomeHint,
     {
         "Press Esc for the menu, or ? for help.",                         // en
         "Pulsa Esc para el menú o ? para la ayuda.",                      // es
         "Prime Esc para o menu, ou ? para a ajuda.",                      // pt
         "Appuie sur Esc pour le menu, ou sur ? pour l'aide.",             // fr
         "Drücke Esc für das Menü oder ? für die Hilfe.",                  // de
         "Premi Esc per il menu, o ? per l'aiuto.",                        // it
         "Apasă Esc pentru meniu sau ? pentru ajutor.",                    // ro
         "Prem Esc per al menú, o ? per a l'ajuda.",                       // ca
         "Preme Esc para o menú, ou ? para a axuda.",                      // gl
         "Sakatu Esc menurako, edo ? laguntzarako.",                       // eu
         "Druk op Esc voor het menu, of op ? voor hulp.",                  // nl
         "Naciśnij Esc, aby otworzyć menu, lub ?, aby wyświetlić pomoc.",  // pl
         "Tryck Esc för menyn eller ? för hjälp.",                         // sv
     }},
    {UiText::SetupCancelled,
     {
         "Setup cancelled. Nothing was changed.",                    // en
         "Configuración cancelada. No se cambió nada.",              // es
         "Configuração cancelada. Nada foi alterado.",               // pt
         "Configuration annulée. Rien n'a été modifié.",             // fr
         "Einrichtung abgebrochen. Es wurde nichts geändert.",       // de
         "Configurazione annullata. Non è stato cambiato nulla.",    // it
         "Configurare anulată. Nu s-a schimbat nimic.",              // ro
         "Configuració cancel·lada. No s'ha canviat res.",           // ca
         "Configuración cancelada. Non se cambiou nada.",            // gl
         "Konfigurazioa bertan behera utzi da. Ez da ezer aldatu.",  // eu
         "Instellen geannuleerd. Er is niets gewijzigd.",            // nl
         "Konfiguracja anulowana. Nic nie zostało zmienione.",       // pl
         "Konfigurationen avbröts. Ingenting ändrades.",             // sv
     }},
    {UiText::SetupFailed,
     {
         "setup failed: {error}",                   // en
         "la configuración falló: {error}",         // es
         "a configuração falhou: {error}",          // pt
         "échec de la configuration : {error}",     // fr
         "Einrichtung fehlgeschlagen: {error}",     // de
         "configurazione non riuscita: {error}",    // it
         "configurarea a eșuat: {error}",           // ro
         "la configuració ha fallat: {error}",      // ca
         "a configuración fallou: {error}",         // gl
         "konfigurazioak huts egin du: {error}",    // eu
         "instellen mislukt: {error}",              // nl
         "konfiguracja nie powiodła się: {error}",  // pl
         "konfigurationen misslyckades: {error}",   // sv
     }},
    {UiText::SetupPanel,
     {
         " Setup ",           // en
         " Configuración ",   // es
         " Configuração ",    // pt
         " Configuration ",   // fr
         " Einrichtung ",     // de
         " Configurazione ",  // it
         " Configurare ",     // ro
         " Configuració ",    // ca
         " Configuración ",   // gl
         " Konfigurazioa ",   // eu
         " Instellen ",       // nl
         " Konfiguracja ",    // pl
         " Konfiguration ",   // sv
     }},
    {UiText::DashboardPanel,
     {
         " Dashboard ",        // en
         " Panel ",            // es
         " Painel ",           // pt
         " Tableau de bord ",  // fr
         " Übersicht ",        // de
         " Cruscotto ",        // it
         " Panou ",            // ro
         " Tauler ",           // ca
         " Panel ",            // gl
         " Panela ",           // eu
         " Dashboard ",        // nl
         " Pulpit ",           // pl
         " Översikt ",         // sv
     }},
    {UiText::DetailPanel,
     {
         " Detail ",      // en
         " Detalle ",     // es
         " Detalhe ",     // pt
         " Détail ",      // fr
         " Detail ",      // de
         " Dettaglio ",   // it
         " Detaliu ",     // ro
         " Detall ",      // ca
         " Detalle ",     // gl
         " Xehetasuna ",  // eu
         " Details ",     // nl
         " Szczegóły ",   // pl
         " Detalj ",      // sv
     }},
    {UiText::ContentPanel,
     {
         " Content ",    // en
         " Contenido ",  // es
         " Conteúdo ",   // pt
         " Contenu ",    // fr
         " Inhalt ",     // de
         " Contenuto ",  // it
         " Conținut ",   // ro
         " Contingut ",  // ca
         " Contido ",    // gl
         " Edukia ",     // eu
         " Inhoud ",     // nl
         " Treść ",      // pl
         " Innehåll ",   // sv
     }},
    {UiText::SessionPanel,
     {
         " Session ",   // en
         " Sesión ",    // es
         " Sessão ",    // pt
         " Session ",   // fr
         " Sitzung ",   // de
         " Sessione ",  // it
         " Sesiune ",   // ro
         " Sessió ",    // ca
         " Sesión ",    // gl
         " Saioa ",     // eu
         " Sessie ",    // nl
         " Sesja ",     // pl
         " Session ",   // sv
     }},
    {UiText::TimelinePanel,
     {
         " Timeline ",     // en
         " Cronología ",   // es
         " Cronologia ",   // pt
         " Chronologie ",  // fr
         " Zeitleiste ",   // de
         " Cronologia ",   // it
         " Cronologie ",   // ro
         " Cronologia ",   // ca
         " Cronoloxía ",   // gl
         " Kronologia ",   // eu
         " Tijdlijn ",     // nl
         " Oś czasu ",     // pl
         " Tidslinje ",    // sv
     }},
    {UiText::ContextPanel,
     {
         " Context ",       // en
         " Contexto ",      // es
         " Contexto ",      // pt
         " Contexte ",      // fr
         " Kontext ",       // de
         " Contesto ",      // it
         " Context ",       // ro
         " Context ",       // ca
         " Contexto ",      // gl
         " Testuingurua ",  // eu
         " Context ",       // nl
         " Kontekst ",      // pl
         " Kontext ",       // sv
     }},
    {UiText::SessionTimelinePanel,
     {
         " Session timeline ",           // en
         " Cronología de la sesión ",    // es
         " Cronologia da sessão ",       // pt
         " Chronologie de la session ",  // fr
         " Zeitleiste der Sitzung ",     // de
         " Cronologia della sessione ",  // it
         " Cronologia sesiunii ",        // ro
         " Cronologia de la sessió ",    // ca
         " Cronoloxía da sesión ",       // gl
         " Saioaren kronologia ",        // eu
         " Tijdlijn van de sessie ",     // nl
         " Oś czasu sesji ",             // pl
         " Sessionens tidslinje ",       // sv
     }},
    {UiText::HelpPanel,
     {
         " Help ",      // en
         " Ayuda ",     // es
         " Ajuda ",     // pt
         " Aide ",      // fr
         " Hilfe ",     // de
         " Aiuto ",     // it
         " Ajutor ",    // ro
         " Ajuda ",     // ca
         " Axuda ",     // gl
         " Laguntza ",  // eu
         " Hulp ",      // nl
         " Pomoc ",     // pl
         " Hjälp ",     // sv
     }},
    {UiText::OptionsPanel,
     {
         " Options ",     // en
         " Opciones ",    // es
         " Opções ",      // pt
         " Options ",     // fr
         " Optionen ",    // de
         " Opzioni ",     // it
         " Opțiuni ",     // ro
         " Opcions ",     // ca
         " Opcións ",     // gl
         " Aukerak ",     // eu
         " Opties ",      // nl
         " Opcje ",       // pl
         " Alternativ ",  // sv
     }},
    {UiText::CloudPanel,
     {
         " Cloud replication - read only ",               // en
         " Replicación en la nube - solo lectura ",       // es
         " Replicação na nuvem - só leitura ",            // pt
         " Réplication cloud - lecture seule ",           // fr
         " Cloud-Replikation - nur lesen ",               // de
         " Replica cloud - sola lettura ",                // it
         " Replicare în cloud - doar citire ",            // ro
         " Replicació al núvol - només lectura ",         // ca
         " Replicación na nube - só lectura ",            // gl
         " Hodeiko erreplikazioa - irakurtzeko soilik ",  // eu
         " Cloudreplicatie - alleen lezen ",              // nl
         " Replikacja w chmurze - tylko odczyt ",         // pl
         " Molnreplikering - endast läsning ",            // sv
     }},
    {UiText::Filters,
     {
         " FILTERS ",     // en
         " FILTROS ",     // es
         " FILTROS ",     // pt
         " FILTRES ",     // fr
         " FILTER ",      // de
         " FILTRI ",      // it
         " FILTRE ",      // ro
         " FILTRES ",     // ca
         " FILTROS ",     // gl
         " IRAGAZKIAK ",  // eu
         " FILTERS ",     // nl
         " FILTRY ",      // pl
         " FILTER ",      // sv
     }},
    {UiText::FiltersCount,
     {
         " FILTERS ({count}) ",     // en
         " FILTROS ({count}) ",     // es
         " FILTROS ({count}) ",     // pt
         " FILTRES ({count}) ",     // fr
         " FILTER ({count}) ",      // de
         " FILTRI ({count}) ",      // it
         " FILTRE ({count}) ",      // ro
         " FILTRES ({count}) ",     // ca
         " FILTROS ({count}) ",     // gl
         " IRAGAZKIAK ({count}) ",  // eu
         " FILTERS ({count}) ",     // nl
         " FILTRY ({count}) ",      // pl
         " FILTER ({count}) ",      // sv
     }},
    {UiText::RecordedCount,
     {
         " Recorded ({count}) ",        // en
         " Registrado ({count}) ",      // es
         " Registado ({count}) ",       // pt
         " Enregistré ({count}) ",      // fr
         " Erfasst ({count}) ",         // de
         " Registrati ({count}) ",      // it
         " Înregistrate ({count}) ",    // ro
         " Registrat ({count}) ",       // ca
         " Rexistrado ({count}) ",      // gl
         " Erregistratuta ({count}) ",  // eu
         " Vastgelegd ({count}) ",      // nl
         " Zapisane ({count}) ",        // pl
         " Registrerat ({count}) ",     // sv
     }},
    {UiText::ObservationsTab,
     {
         " Observations",   // en
         " Observaciones",  // es
         " Observações",    // pt
         " Observations",   // fr
         " Beobachtungen",  // de
         " Osservazioni",   // it
         " Observații",     // ro
         " Observacions",   // ca
         " Observacións",   // gl
         " Behaketak",      // eu
         " Observaties",    // nl
         " Obserwacje",     // pl
         " Observationer",  // sv
     }},
    {UiText::SessionsTab,
     {
         " Sessions",   // en
         " Sesiones",   // es
         " Sessões",    // pt
         " Sessions",   // fr
         " Sitzungen",  // de
         " Sessioni",   // it
         " Sesiuni",    // ro
         " Sessions",   // ca
         " Sesións",    // gl
         " Saioak",     // eu
         " Sessies",    // nl
         " Sesje",      // pl
         " Sessioner",  // sv
     }},
    {UiText::PromptsTab,
     {
         " Prompts",    // en
         " Prompts",    // es
         " Prompts",    // pt
         " Prompts",    // fr
         " Prompts",    // de
         " Prompt",     // it
         " Prompturi",  // ro
         " Prompts",    // ca
         " Prompts",    // gl
         " Promptak",   // eu
         " Prompts",    // nl
         " Prompty",    // pl
         " Promptar",   // sv
     }},
    {UiText::InProject,
     {
         " in {project} ",          // en
         " en {project} ",          // es
         " em {project} ",          // pt
         " dans {project} ",        // fr
         " in {project} ",          // de
         " in {project} ",          // it
         " în {project} ",          // ro
         " a {project} ",           // ca
         " en {project} ",          // gl
         " {project} proiektuan ",  // eu
         " in {project} ",          // nl
         " w {project} ",           // pl
         " i {project} ",           // sv
     }},
    {UiText::InProjects,
     {
         " in {count} projects ",    // en
         " en {count} proyectos ",   // es
         " em {count} projetos ",    // pt
         " dans {count} projets ",   // fr
         " in {count} Projekten ",   // de
         " in {count} progetti ",    // it
         " în {count} proiecte ",    // ro
         " a {count} projectes ",    // ca
         " en {count} proxectos ",   // gl
         " {count} proiektutan ",    // eu
         " in {count} projecten ",   // nl
         " w projektach: {count} ",  // pl
         " i {count} projekt ",      // sv
     }},
    {UiText::MatchingQuery,
     {
         " matching \"{query}\"",                     // en
         " que coinciden con \"{query}\"",            // es
         " que correspondem a \"{query}\"",           // pt
         " correspondant à \"{query}\"",              // fr
         " passend zu \"{query}\"",                   // de
         " corrispondenti a \"{query}\"",             // it
         " care se potrivesc cu \"{query}\"",         // ro
         " que coincideixen amb \"{query}\"",         // ca
         " que coinciden con \"{query}\"",            // gl
         " \"{query}\" bilaketarekin bat datozenak",  // eu
         " overeenkomend met \"{query}\"",            // nl
         " pasujące do \"{query}\"",                  // pl
         " som matchar \"{query}\"",                  // sv
     }},
    {UiText::Position,
     {
         " {position} of {total} ",   // en
         " {position} de {total} ",   // es
         " {position} de {total} ",   // pt
         " {position} sur {total} ",  // fr
         " {position} von {total} ",  // de
         " {position} di {total} ",   // it
         " {position} din {total} ",  // ro
         " {position} de {total} ",   // ca
         " {position} de {total} ",   // gl
         " {position}/{total} ",      // eu
         " {position} van {total} ",  // nl
         " {position} z {total} ",    // pl
         " {position} av {total} ",   // sv
     }},
    {UiText::SearchPlaceholder,
     {
         "search memories",           // en
         "buscar memorias",           // es
         "pesquisar memórias",        // pt
         "rechercher des souvenirs",  // fr
         "Erinnerungen durchsuchen",  // de
         "cerca nelle memorie",       // it
         "caută în memorii",          // ro
         "cerca memòries",            // ca
         "buscar memorias",           // gl
         "bilatu memorietan",         // eu
         "herinneringen doorzoeken",  // nl
         "szukaj we wspomnieniach",   // pl
         "sök i minnen",              // sv
     }},
    {UiText::ObservationsCard,
     {
         "OBSERVATIONS",   // en
         "OBSERVACIONES",  // es
         "OBSERVAÇÕES",    // pt
         "OBSERVATIONS",   // fr
         "BEOBACHTUNGEN",  // de
         "OSSERVAZIONI",   // it
         "OBSERVAȚII",     // ro
         "OBSERVACIONS",   // ca
         "OBSERVACIÓNS",   // gl
         "BEHAKETAK",      // eu
         "OBSERVATIES",    // nl
         "OBSERWACJE",     // pl
         "OBSERVATIONER",  // sv
     }},
    {UiText::SessionsCard,
     {
         "SESSIONS",   // en
         "SESIONES",   // es
         "SESSÕES",    // pt
         "SESSIONS",   // fr
         "SITZUNGEN",  // de
         "SESSIONI",   // it
         "SESIUNI",    // ro
         "SESSIONS",   // ca
         "SESIÓNS",    // gl
         "SAIOAK",     // eu
         "SESSIES",    // nl
         "SESJE",      // pl
         "SESSIONER",  // sv
     }},
    {UiText::PromptsCard,
     {
         "PROMPTS",    // en
         "PROMPTS",    // es
         "PROMPTS",    // pt
         "PROMPTS",    // fr
         "PROMPTS",    // de
         "PROMPT",     // it
         "PROMPTURI",  // ro
         "PROMPTS",    // ca
         "PROMPTS",    // gl
         "PROMPTAK",   // eu
         "PROMPTS",    // nl
         "PROMPTY",    // pl
         "PROMPTAR",   // sv
     }},
    {UiText::HomeHeader,
     {
         "HOME",     // en
         "INICIO",   // es
         "INÍCIO",   // pt
         "ACCUEIL",  // fr
         "START",    // de
         "HOME",     // it
         "ACASĂ",    // ro
         "INICI",    // ca
         "INICIO",   // gl
         "HASIERA",  // eu
         "START",    // nl
         "START",    // pl
         "HEM",      // sv
     }},
    {UiText::DashboardHeader,
     {
         "DASHBOARD",        // en
         "PANEL",            // es
         "PAINEL",           // pt
         "TABLEAU DE BORD",  // fr
         "ÜBERSICHT",        // de
         "CRUSCOTTO",        // it
         "PANOU",            // ro
         "TAULER",           // ca
         "PANEL",            // gl
         "PANELA",           // eu
         "DASHBOARD",        // nl
         "PULPIT",           // pl
         "ÖVERSIKT",         // sv
     }},
    {UiText::DetailHeader,
     {
         "DETAIL",      // en
         "DETALLE",     // es
         "DETALHE",     // pt
         "DÉTAIL",      // fr
         "DETAIL",      // de
         "DETTAGLIO",   // it
         "DETALIU",     // ro
         "DETALL",      // ca
         "DETALLE",     // gl
         "XEHETASUNA",  // eu
         "DETAILS",     // nl
         "SZCZEGÓŁY",   // pl
         "DETALJ",      // sv
     }},
    {UiText::SessionHeader,
     {
         "SESSION",   // en
         "SESIÓN",    // es
         "SESSÃO",    // pt
         "SESSION",   // fr
         "SITZUNG",   // de
         "SESSIONE",  // it
         "SESIUNE",   // ro
         "SESSIÓ",    // ca
         "SESIÓN",    // gl
         "SAIOA",     // eu
         "SESSIE",    // nl
         "SESJA",     // pl
         "SESSION",   // sv
     }},
    {UiText::TimelineHeader,
     {
         "TIMELINE",     // en
         "CRONOLOGÍA",   // es
         "CRONOLOGIA",   // pt
         "CHRONOLOGIE",  // fr
         "ZEITLEISTE",   // de
         "CRONOLOGIA",   // it
         "CRONOLOGIE",   // ro
         "CRONOLOGIA",   // ca
         "CRONOLOXÍA",   // gl
         "KRONOLOGIA",   // eu
         "TIJDLIJN",     // nl
         "OŚ CZASU",     // pl
         "TIDSLINJE",    // sv
     }},
    {UiText::SetupHeader,
     {
         "SETUP",           // en
         "CONFIGURACIÓN",   // es
         "CONFIGURAÇÃO",    // pt
         "CONFIGURATION",   // fr
         "EINRICHTUNG",     // de
         "CONFIGURAZIONE",  // it
         "CONFIGURARE",     // ro
         "CONFIGURACIÓ",    // ca
         "CONFIGURACIÓN",   // gl
         "KONFIGURAZIOA",   // eu
         "INSTELLEN",       // nl
         "KONFIGURACJA",    // pl
         "KONFIGURATION",   // sv
     }},
    {UiText::CloudHeader,
     {
         "CLOUD",   // en
         "NUBE",    // es
         "NUVEM",   // pt
         "CLOUD",   // fr
         "CLOUD",   // de
         "CLOUD",   // it
         "CLOUD",   // ro
         "NÚVOL",   // ca
         "NUBE",    // gl
         "HODEIA",  // eu
         "CLOUD",   // nl
         "CHMURA",  // pl
         "MOLN",    // sv
     }},
    {UiText::HelpHeader,
     {
         "HELP",      // en
         "AYUDA",     // es
         "AJUDA",     // pt
         "AIDE",      // fr
         "HILFE",     // de
         "AIUTO",     // it
         "AJUTOR",    // ro
         "AJUDA",     // ca
         "AXUDA",     // gl
         "LAGUNTZA",  // eu
         "HULP",      // nl
         "POMOC",     // pl
         "HJÄLP",     // sv
     }},
    {UiText::OptionsHeader,
     {
         "OPTIONS",     // en
         "OPCIONES",    // es
         "OPÇÕES",      // pt
         "OPTIONS",     // fr
         "OPTIONEN",    // de
         "OPZIONI",     // it
         "OPȚIUNI",     // ro
         "OPCIONS",     // ca
         "OPCIÓNS",     // gl
         "AUKERAK",     // eu
         "OPTIES",      // nl
         "OPCJE",       // pl
         "ALTERNATIV",  // sv
     }},
    {UiText::NoObservations,
     {
         "No observations found",            // en
         "No se encontraron observaciones",  // es
         "Nenhuma observação encontrada",    // pt
         "Aucune observation trouvée",       // fr
         "Keine Beobachtungen gefunden",     // de
         "Nessuna osservazione trovata",     // it
         "Nu s-au găsit observații",         // ro
         "No s'han trobat observacions",     // ca
         "Non se atoparon observacións",     // gl
         "Ez da behaketarik aurkitu",        // eu
         "Geen observaties gevonden",        // nl
         "Nie znaleziono obserwacji",        // pl
         "Inga observationer hittades",      // sv
     }},
    {UiText::NoSessions,
     {
         "No sessions found",           // en
         "No se encontraron sesiones",  // es
         "Nenhuma sessão encontrada",   // pt
         "Aucune session trouvée",      // fr
         "Keine Sitzungen gefunden",    // de
         "Nessuna sessione trovata",    // it
         "Nu s-au găsit sesiuni",       // ro
         "No s'han trobat sessions",    // ca
         "Non se atoparon sesións",     // gl
         "Ez da saiorik aurkitu",       // eu
         "Geen sessies gevonden",       // nl
         "Nie znaleziono sesji",        // pl
         "Inga sessioner hittades",     // sv
     }},
    {UiText::NoPrompts,
     {
         "No prompts found",           // en
         "No se encontraron prompts",  // es
         "Nenhum prompt encontrado",   // pt
         "Aucun prompt trouvé",        // fr
         "Keine Prompts gefunden",     // de
         "Nessun prompt trovato",      // it
         "Nu s-au găsit prompturi",    // ro
         "No s'han trobat prompts",    // ca
         "Non se atoparon prompts",    // gl
         "Ez da promptik aurkitu",     // eu
         "Geen prompts gevonden",      // nl
         "Nie znaleziono promptów",    // pl
         "Inga promptar hittades",     // sv
     }},
    {UiText::NoProjects,
     {
         "No projects yet",               // en
         "Todavía no hay proyectos",      // es
         "Ainda não há projetos",         // pt
         "Pas encore de projets",         // fr
         "Noch keine Projekte",           // de
         "Ancora nessun progetto",        // it
         "Încă nu există proiecte",       // ro
         "Encara no hi ha projectes",     // ca
         "Aínda non hai proxectos",       // gl
         "Oraindik ez dago proiekturik",  // eu
         "Nog geen projecten",            // nl
         "Nie ma jeszcze projektów",      // pl
         "Inga projekt än",               // sv
     }},
    {UiText::NoObservationSelected,
     {
         "No observation selected",            // en
         "Ninguna observación seleccionada",   // es
         "Nenhuma observação selecionada",     // pt
         "Aucune observation sélectionnée",    // fr
         "Keine Beobachtung ausgewählt",       // de
         "Nessuna osservazione selezionata",   // it
         "Nicio observație selectată",         // ro
         "Cap observació seleccionada",        // ca
         "Ningunha observación seleccionada",  // gl
         "Ez dago behaketarik hautatuta",      // eu
         "Geen observatie geselecteerd",       // nl
         "Nie wybrano obserwacji",             // pl
         "Ingen observation vald",             // sv
     }},
    {UiText::NoSessionSelected,
     {
         "No session selected",           // en
         "Ninguna sesión seleccionada",   // es
         "Nenhuma sessão selecionada",    // pt
         "Aucune session sélectionnée",   // fr
         "Keine Sitzung ausgewählt",      // de
         "Nessuna sessione selezionata",  // it
         "Nicio sesiune selectată",       // ro
         "Cap sessió seleccionada",       // ca
         "Ningunha sesión seleccionada",  // gl
         "Ez dago saiorik hautatuta",     // eu
         "Geen sessie geselecteerd",      // nl
         "Nie wybrano sesji",             // pl
         "Ingen session vald",            // sv
     }},
    {UiText::NoTimelineLoaded,
     {
         "No timeline loaded",                 // en
         "No hay ninguna cronología cargada",  // es
         "Nenhuma cronologia carregada",       // pt
         "Aucune chronologie chargée",         // fr
         "Keine Zeitleiste geladen",           // de
         "Nessuna cronologia caricata",        // it
         "Nicio cronologie încărcată",         // ro
         "Cap cronologia carregada",           // ca
         "Ningunha cronoloxía cargada",        // gl
         "Ez dago kronologiarik kargatuta",    // eu
         "Geen tijdlijn geladen",              // nl
         "Nie wczytano osi czasu",             // pl
         "Ingen tidslinje inläst",             // sv
     }},
    {UiText::NoSummary,
     {
         "No summary",             // en
         "Sin resumen",            // es
         "Sem resumo",             // pt
         "Aucun résumé",           // fr
         "Keine Zusammenfassung",  // de
         "Nessun riepilogo",       // it
         "Fără rezumat",           // ro
         "Sense resum",            // ca
         "Sen resumo",             // gl
         "Laburpenik ez",          // eu
         "Geen samenvatting",      // nl
         "Brak podsumowania",      // pl
         "Ingen sammanfattning",   // sv
     }},
    {UiText::NothingToSearch,
     {
         "Nothing saved yet — there is nothing to search",             // en
         "Todavía no hay nada guardado — no hay nada que buscar",      // es
         "Ainda não há nada guardado — não há nada para pesquisar",    // pt
         "Rien n'est encore enregistré — il n'y a rien à rechercher",  // fr
         "Noch nichts gespeichert — es gibt nichts zu durchsuchen",    // de
         "Ancora niente di salvato — non c'è nulla da cercare",        // it
         "Încă nu e nimic salvat — nu ai ce căuta",                    // ro
         "Encara no s'ha desat res — no hi ha res per cercar",         // ca
         "Aínda non hai nada gardado — non hai nada que buscar",       // gl
         "Oraindik ez da ezer gorde — ez dago bilatzeko ezer",         // eu
         "Nog niets opgeslagen — er is niets om te doorzoeken",        // nl
         "Nic jeszcze nie zapisano — nie ma czego szukać",             // pl
         "Inget sparat än — det finns inget att söka i",               // sv
     }},
    {UiText::Cancelled,
     {
         "Cancelled",             // en
         "Cancelado",             // es
         "Cancelado",             // pt
         "Annulé",                // fr
         "Abgebrochen",           // de
         "Annullato",             // it
         "Anulat",                // ro
         "Cancel·lat",            // ca
         "Cancelado",             // gl
         "Bertan behera utzita",  // eu
         "Geannuleerd",           // nl
         "Anulowano",             // pl
         "Avbrutet",              // sv
     }},
    {UiText::TypeLabel,
     {
         "Type",   // en
         "Tipo",   // es
         "Tipo",   // pt
         "Type",   // fr
         "Typ",    // de
         "Tipo",   // it
         "Tip",    // ro
         "Tipus",  // ca
         "Tipo",   // gl
         "Mota",   // eu
         "Type",   // nl
         "Typ",    // pl
         "Typ",    // sv
     }},
    {UiText::ProjectLabel,
     {
         "Project",    // en
         "Proyecto",   // es
         "Projeto",    // pt
         "Projet",     // fr
         "Projekt",    // de
         "Progetto",   // it
         "Proiect",    // ro
         "Projecte",   // ca
         "Proxecto",   // gl
         "Proiektua",  // eu
         "Project",    // nl
         "Projekt",    // pl
         "Projekt",    // sv
     }},
    {UiText::ScopeLabel,
     {
         "Scope",            // en
         "Ámbito",           // es
         "Âmbito",           // pt
         "Portée",           // fr
         "Geltungsbereich",  // de
         "Ambito",           // it
         "Domeniu",          // ro
         "Àmbit",            // ca
         "Ámbito",           // gl
         "Esparrua",         // eu
         "Bereik",           // nl
         "Zakres",           // pl
         "Omfång",           // sv
     }},
    {UiText::SessionLabel,
     {
         "Session",   // en
         "Sesión",    // es
         "Sessão",    // pt
         "Session",   // fr
         "Sitzung",   // de
         "Sessione",  // it
         "Sesiune",   // ro
         "Sessió",    // ca
         "Sesión",    // gl
         "Saioa",     // eu
         "Sessie",    // nl
         "Sesja",     // pl
         "Session",   // sv
     }},
    {UiText::TopicLabel,
     {
         "Topic",      // en
         "Tema",       // es
         "Tópico",     // pt
         "Sujet",      // fr
         "Thema",      // de
         "Argomento",  // it
         "Subiect",    // ro
         "Tema",       // ca
         "Tema",       // gl
         "Gaia",       // eu
         "Onderwerp",  // nl
         "Temat",      // pl
         "Ämne",       // sv
     }},
    {UiText::StartedLabel,
     {
         "Started",     // en
         "Inicio",      // es
         "Início",      // pt
         "Début",       // fr
         "Begonnen",    // de
         "Iniziata",    // it
         "Începută",    // ro
         "Inici",       // ca
         "Inicio",      // gl
         "Hasiera",     // eu
         "Gestart",     // nl
         "Rozpoczęta",  // pl
         "Startad",     // sv
     }},
    {UiText::EndedLabel,
     {
         "Ended",       // en
         "Fin",         // es
         "Fim",         // pt
         "Fin",         // fr
         "Beendet",     // de
         "Terminata",   // it
         "Încheiată",   // ro
         "Final",       // ca
         "Fin",         // gl
         "Amaiera",     // eu
         "Beëindigd",   // nl
         "Zakończona",  // pl
         "Avslutad",    // sv
     }},
    {UiText::SummaryLabel,
     {
         "Summary",          // en
         "Resumen",          // es
         "Resumo",           // pt
         "Résumé",           // fr
         "Zusammenfassung",  // de
         "Riepilogo",        // it
         "Rezumat",          // ro
         "Resum",            // ca
         "Resumo",           // gl
         "Laburpena",        // eu
         "Samenvatting",     // nl
         "Podsumowanie",     // pl
         "Sammanfattning",   // sv
     }},
    {UiText::SessionActive,
     {
         "active",   // en
         "activa",   // es
         "ativa",    // pt
         "active",   // fr
         "aktiv",    // de
         "attiva",   // it
         "activă",   // ro
         "activa",   // ca
         "activa",   // gl
         "aktibo",   // eu
         "actief",   // nl
         "aktywna",  // pl
         "aktiv",    // sv
     }},
    {UiText::TimelineSession,
     {
         "Session: {session}",   // en
         "Sesión: {session}",    // es
         "Sessão: {session}",    // pt
         "Session : {session}",  // fr
         "Sitzung: {session}",   // de
         "Sessione: {session}",  // it
         "Sesiune: {session}",   // ro
         "Sessió: {session}",    // ca
         "Sesión: {session}",    // gl
         "Saioa: {session}",     // eu
         "Sessie: {session}",    // nl
         "Sesja: {session}",     // pl
         "Session: {session}",   // sv
     }},
    {UiText::TimelineFocus,
     {
         "Focus: #{id} {title} | {total} total observation(s)",       // en
         "Foco: #{id} {title} | {total} observación(es) en total",    // es
         "Foco: #{id} {title} | {total} observação(ões) no total",    // pt
         "Focus : #{id} {title} | {total} observation(s) au total",   // fr
         "Fokus: #{id} {title} | {total} Beobachtung(en) insgesamt",  // de
         "Focus: #{id} {title} | {total} osservazione/i in tutto",    // it
         "Focus: #{id} {title} | {total} observații în total",        // ro
         "Focus: #{id} {title} | {total} observació/ons en total",    // ca
         "Foco: #{id} {title} | {total} observación(s) en total",     // gl
         "Fokua: #{id} {title} | {total} behaketa guztira",           // eu
         "Focus: #{id} {title} | {total} observatie(s) in totaal",    // nl
         "Fokus: #{id} {title} | obserwacje łącznie: {total}",        // pl
         "Fokus: #{id} {title} | {total} observation(er) totalt",     // sv
     }},
    {UiText::FocusMark,
     {
         "FOCUS",  // en
         "FOCO",   // es
         "FOCO",   // pt
         "FOCUS",  // fr
         "FOKUS",  // de
         "FOCUS",  // it
         "FOCUS",  // ro
         "FOCUS",  // ca
         "FOCO",   // gl
         "FOKUA",  // eu
         "FOCUS",  // nl
         "FOKUS",  // pl
         "FOKUS",  // sv
     }},
    {UiText::ServerLabel,
     {
         "Server:      ",  // en
         "Servidor:    ",  // es
         "Servidor:    ",  // pt
         "Serveur :    ",  // fr
         "Server:      ",  // de
         "Server:      ",  // it
         "Server:      ",  // ro
         "Servidor:    ",  // ca
         "Servidor:    ",  // gl
         "Zerbitzaria: ",  // eu
         "Server:      ",  // nl
         "Serwer:      ",  // pl
         "Server:      ",  // sv
     }},
    {UiText::BackgroundLabel,
     {
         "Background:  ",    // en
         "Segundo plano: ",  // es
         "Segundo plano: ",  // pt
         "Arrière-plan : ",  // fr
         "Hintergrund: ",    // de
         "In background: ",  // it
         "Fundal:      ",    // ro
         "Segon pla:   ",    // ca
         "Segundo plano: ",  // gl
         "Atzeko planoa: ",  // eu
         "Achtergrond: ",    // nl
         "W tle:       ",    // pl
         "Bakgrund:    ",    // sv
     }},
    {UiText::ReplicatingLabel,
     {
         "Replicating: ",    // en
         "Replicando:  ",    // es
         "A replicar:  ",    // pt
         "Réplication : ",   // fr
         "Repliziert:  ",    // de
         "Replica:     ",    // it
         "Replicare:   ",    // ro
         "Replicant:   ",    // ca
         "Replicando:  ",    // gl
         "Erreplikatzen: ",  // eu
         "Repliceren:  ",    // nl
         "Replikacja:  ",    // pl
         "Replikerar:  ",    // sv
     }},
    {UiText::EnrolledLabel,
     {
         "Enrolled:    ",   // en
         "Inscritos:   ",   // es
         "Inscritos:   ",   // pt
         "Inscrits :   ",   // fr
         "Eingetragen: ",   // de
         "Iscritti:    ",   // it
         "Înscrise:    ",   // ro
         "Inscrits:    ",   // ca
         "Inscritos:   ",   // gl
         "Izena emanda: ",  // eu
         "Ingeschreven: ",  // nl
         "Zapisane:    ",   // pl
         "Anmälda:     ",   // sv
     }},
    {UiText::QueuedLabel,
     {
         "Queued:      ",  // en
         "En cola:     ",  // es
         "Em fila:     ",  // pt
         "En attente : ",  // fr
         "Wartend:     ",  // de
         "In coda:     ",  // it
         "În coadă:    ",  // ro
         "En cua:      ",  // ca
         "En cola:     ",  // gl
         "Ilaran:      ",  // eu
         "In wachtrij: ",  // nl
         "W kolejce:   ",  // pl
         "I kö:        ",  // sv
     }},
    {UiText::DeferredLabel,
     {
         "Deferred:    ",     // en
         "Aplazados:   ",     // es
         "Adiados:     ",     // pt
         "Différés :   ",     // fr
         "Zurückgestellt: ",  // de
         "Rinviati:    ",     // it
         "Amânate:     ",     // ro
         "Ajornats:    ",     // ca
         "Adiados:     ",     // gl
         "Atzeratuta:  ",     // eu
         "Uitgesteld:  ",     // nl
         "Odłożone:    ",     // pl
         "Uppskjutna:  ",     // sv
     }},
    {UiText::NotConfigured,
     {
         "not configured",      // en
         "sin configurar",      // es
         "não configurado",     // pt
         "non configuré",       // fr
         "nicht eingerichtet",  // de
         "non configurato",     // it
         "neconfigurat",        // ro
         "sense configurar",    // ca
         "sen configurar",      // gl
         "konfiguratu gabe",    // eu
         "niet ingesteld",      // nl
         "nie skonfigurowano",  // pl
         "inte konfigurerad",   // sv
     }},
    {UiText::Enabled,
     {
         "enabled",       // en
         "activado",      // es
         "ativado",       // pt
         "activé",        // fr
         "aktiviert",     // de
         "attivato",      // it
         "activat",       // ro
         "activat",       // ca
         "activado",      // gl
         "gaituta",       // eu
         "ingeschakeld",  // nl
         "włączone",      // pl
         "aktiverad",     // sv
     }},
    {UiText::Disabled,
     {
         "disabled",       // en
         "desactivado",    // es
         "desativado",     // pt
         "désactivé",      // fr
         "deaktiviert",    // de
         "disattivato",    // it
         "dezactivat",     // ro
         "desactivat",     // ca
         "desactivado",    // gl
         "desgaituta",     // eu
         "uitgeschakeld",  // nl
         "wyłączone",      // pl
         "inaktiverad",    // sv
     }},
    {UiText::NoneListed,
     {
         "none",        // en
         "ninguno",     // es
         "nenhum",      // pt
         "aucun",       // fr
         "keine",       // de
         "nessuno",     // it
         "niciunul",    // ro
         "cap",         // ca
         "ningún",      // gl
         "bat ere ez",  // eu
         "geen",        // nl
         "brak",        // pl
         "ingen",       // sv
     }},
    {UiText::Unknown,
     {
         "unknown",       // en
         "desconocido",   // es
         "desconhecido",  // pt
         "inconnu",       // fr
         "unbekannt",     // de
         "sconosciuto",   // it
         "necunoscut",    // ro
         "desconegut",    // ca
         "descoñecido",   // gl
         "ezezaguna",     // eu
         "onbekend",      // nl
         "nieznane",      // pl
         "okänd",         // sv
     }},
    {UiText::QueuedMutations,
     {
         "{count} mutation(s)",   // en
         "{count} mutación(es)",  // es
         "{count} mutação(ões)",  // pt
         "{count} mutation(s)",   // fr
         "{count} Änderung(en)",  // de
         "{count} mutazione/i",   // it
         "{count} mutații",       // ro
         "{count} mutació/ons",   // ca
         "{count} mutación(s)",   // gl
         "{count} mutazio",       // eu
         "{count} mutatie(s)",    // nl
         "zmiany: {count}",       // pl
         "{count} ändring(ar)",   // sv
     }},
    {UiText::DeferredAndDead,
     {
         "{deferred} deferred, {dead} dead",       // en
         "{deferred} aplazados, {dead} muertos",   // es
         "{deferred} adiadas, {dead} mortas",      // pt
         "{deferred} différées, {dead} mortes",    // fr
         "{deferred} zurückgestellt, {dead} tot",  // de
         "{deferred} rinviate, {dead} morte",      // it
         "{deferred} amânate, {dead} moarte",      // ro
         "{deferred} ajornats, {dead} morts",      // ca
         "{deferred} adiados, {dead} mortos",      // gl
         "{deferred} atzeratuta, {dead} hilda",    // eu
         "{deferred} uitgesteld, {dead} dood",     // nl
         "odłożone: {deferred}, martwe: {dead}",   // pl
         "{deferred} uppskjutna, {dead} döda",     // sv
     }},
    {UiText::StoreUnreadable,
     {
         "The store could not be read: {reason}",               // en
         "No se pudo leer el almacén: {reason}",                // es
         "Não foi possível ler o arquivo: {reason}",            // pt
         "Impossible de lire la base : {reason}",               // fr
         "Der Speicher konnte nicht gelesen werden: {reason}",  // de
         "Impossibile leggere l'archivio: {reason}",            // it
         "Arhiva nu a putut fi citită: {reason}",               // ro
         "No s'ha pogut llegir el magatzem: {reason}",          // ca
         "Non se puido ler o almacén: {reason}",                // gl
         "Ezin izan da biltegia irakurri: {reason}",            // eu
         "De opslag kon niet worden gelezen: {reason}",         // nl
         "Nie udało się odczytać magazynu: {reason}",           // pl
         "Lagret kunde inte läsas: {reason}",                   // sv
     }},
    {UiText::ConfigureCloud,
     {
         "Configure with: velto cloud config set --server URL --token TOKEN --enable",          // en
         "Configura con: velto cloud config set --server URL --token TOKEN --enable",           // es
         "Configura com: velto cloud config set --server URL --token TOKEN --enable",           // pt
         "Configure avec : velto cloud config set --server URL --token TOKEN --enable",         // fr
         "Einrichten mit: velto cloud config set --server URL --token TOKEN --enable",          // de
         "Configura con: velto cloud config set --server URL --token TOKEN --enable",           // it
         "Configurează cu: velto cloud config set --server URL --token TOKEN --enable",         // ro
         "Configura amb: velto cloud config set --server URL --token TOKEN --enable",           // ca
         "Configura con: velto cloud config set --server URL --token TOKEN --enable",           // gl
         "Konfiguratu honela: velto cloud config set --server URL --token TOKEN --enable",      // eu
         "Instellen met: velto cloud config set --server URL --token TOKEN --enable",           // nl
         "Skonfiguruj poleceniem: velto cloud config set --server URL --token TOKEN --enable",  // pl
         "Konfigurera med: velto cloud config set --server URL --token TOKEN --enable",         // sv
     }},
    {UiText::StateLabel,
     {
         "State:       ",  // en
         "Estado:      ",  // es
         "Estado:      ",  // pt
         "État :       ",  // fr
         "Zustand:     ",  // de
         "Stato:       ",  // it
         "Stare:       ",  // ro
         "Estat:       ",  // ca
         "Estado:      ",  // gl
         "Egoera:      ",  // eu
         "Status:      ",  // nl
         "Stan:        ",  // pl
         "Tillstånd:   ",  // sv
     }},
    {UiText::FailuresInARow,
     {
         "{count} failure(s) in a row",     // en
         "{count} fallo(s) seguidos",       // es
         "{count} falha(s) seguida(s)",     // pt
         "{count} échec(s) d'affilée",      // fr
         "{count} Fehler in Folge",         // de
         "{count} errore/i di fila",        // it
         "{count} eșecuri la rând",         // ro
         "{count} error(s) seguits",        // ca
         "{count} fallo(s) seguidos",       // gl
         "{count} hutsegite jarraian",      // eu
         "{count} mislukking(en) op rij",   // nl
         "niepowodzenia z rzędu: {count}",  // pl
         "{count} misslyckande(n) i rad",   // sv
     }},
    {UiText::WaitingUntil,
     {
         "waiting until {until}",       // en
         "esperando hasta {until}",     // es
         "a aguardar até {until}",      // pt
         "en attente jusqu'à {until}",  // fr
         "wartet bis {until}",          // de
         "in attesa fino a {until}",    // it
         "așteaptă până la {until}",    // ro
         "esperant fins a {until}",     // ca
         "agardando ata {until}",       // gl
         "{until} arte zain",           // eu
         "wacht tot {until}",           // nl
         "czeka do {until}",            // pl
         "väntar till {until}",         // sv
     }},
    {UiText::MenuStartSetup,
     {
         "Start setup",               // en
         "Iniciar la configuración",  // es
         "Iniciar a configuração",    // pt
         "Lancer la configuration",   // fr
         "Einrichtung starten",       // de
         "Avvia la configurazione",   // it
         "Pornește configurarea",     // ro
         "Inicia la configuració",    // ca
         "Iniciar a configuración",   // gl
         "Hasi konfigurazioa",        // eu
         "Instellen starten",         // nl
         "Rozpocznij konfigurację",   // pl
         "Starta konfigurationen",    // sv
     }},
    {UiText::MenuDashboard,
     {
         "Dashboard",        // en
         "Panel",            // es
         "Painel",           // pt
         "Tableau de bord",  // fr
         "Übersicht",        // de
         "Cruscotto",        // it
         "Panou",            // ro
         "Tauler",           // ca
         "Panel",            // gl
         "Panela",           // eu
         "Dashboard",        // nl
         "Pulpit",           // pl
         "Översikt",         // sv
     }},
    {UiText::MenuCloud,
     {
         "Cloud replication",       // en
         "Replicación en la nube",  // es
         "Replicação na nuvem",     // pt
         "Réplication cloud",       // fr
         "Cloud-Replikation",       // de
         "Replica cloud",           // it
         "Replicare în cloud",      // ro
         "Replicació al núvol",     // ca
         "Replicación na nube",     // gl
         "Hodeiko erreplikazioa",   // eu
         "Cloudreplicatie",         // nl
         "Replikacja w chmurze",    // pl
         "Molnreplikering",         // sv
     }},
    {UiText::MenuOptions,
     {
         "Options",     // en
         "Opciones",    // es
         "Opções",      // pt
         "Options",     // fr
         "Optionen",    // de
         "Opzioni",     // it
         "Opțiuni",     // ro
         "Opcions",     // ca
         "Opcións",     // gl
         "Aukerak",     // eu
         "Opties",      // nl
         "Opcje",       // pl
         "Alternativ",  // sv
     }},
    {UiText::MenuHelp,
     {
         "Help",      // en
         "Ayuda",     // es
         "Ajuda",     // pt
         "Aide",      // fr
         "Hilfe",     // de
         "Aiuto",     // it
         "Ajutor",    // ro
         "Ajuda",     // ca
         "Axuda",     // gl
         "Laguntza",  // eu
         "Hulp",      // nl
         "Pomoc",     // pl
         "Hjälp",     // sv
     }},
    {UiText::MenuQuit,
     {
         "Quit",       // en
         "Salir",      // es
         "Sair",       // pt
         "Quitter",    // fr
         "Beenden",    // de
         "Esci",       // it
         "Ieșire",     // ro
         "Surt",       // ca
         "Saír",       // gl
         "Irten",      // eu
         "Afsluiten",  // nl
         "Wyjdź",      // pl
         "Avsluta",    // sv
     }},
    {UiText::MenuUninstall,
     {
         "Uninstall Velto",       // en
         "Desinstalar Velto",     // es
         "Desinstalar o Velto",   // pt
         "Désinstaller Velto",    // fr
         "Velto deinstallieren",  // de
         "Disinstalla Velto",     // it
         "Dezinstalează Velto",   // ro
         "Desinstal·la Velto",    // ca
         "Desinstalar Velto",     // gl
         "Desinstalatu Velto",    // eu
         "Velto verwijderen",     // nl
         "Odinstaluj Velto",      // pl
         "Avinstallera Velto",    // sv
     }},
    {UiText::UninstallQuestion,
     {
         "Remove Velto from this machine?",        // en
         "¿Quitar Velto de esta máquina?",         // es
         "Remover o Velto desta máquina?",         // pt
         "Retirer Velto de cette machine ?",       // fr
         "Velto von diesem Rechner entfernen?",    // de
         "Rimuovere Velto da questo computer?",    // it
         "Elimini Velto de pe acest calculator?",  // ro
         "Vols treure Velto d'aquesta màquina?",   // ca
         "Quitar Velto desta máquina?",            // gl
         "Velto makina honetatik kendu?",          // eu
         "Velto van deze computer verwijderen?",   // nl
         "Usunąć Velto z tego komputera?",         // pl
         "Ta bort Velto från den här datorn?",     // sv
     }},
    {UiText::ConfiguredAgents,
     {
         "{count} agent(s) it is configured in",             // en
         "{count} agente(s) en los que está configurado",    // es
         "{count} agente(s) em que está configurado",        // pt
         "{count} agent(s) où il est configuré",             // fr
         "{count} Agent(en), in denen es eingerichtet ist",  // de
         "{count} agente/i in cui è configurato",            // it
         "{count} agenți în care este configurat",           // ro
         "{count} agent(s) on està configurat",              // ca
         "{count} axente(s) nos que está configurado",       // gl
         "konfiguratuta dagoen {count} agente",              // eu
         "{count} agent(s) waarin het is ingesteld",         // nl
         "agenci, w których jest skonfigurowane: {count}",   // pl
         "{count} agent(er) där det är konfigurerat",        // sv
     }},
    {UiText::UninstallWarning,
     {
         "Everything above goes. This cannot be undone.",                               // en
         "Todo lo anterior desaparece. Esto no se puede deshacer.",                     // es
         "Tudo o que está acima desaparece. Isto não pode ser desfeito.",               // pt
         "Tout ce qui précède disparaît. C'est irréversible.",                          // fr
         "Alles oben Genannte wird entfernt. Das lässt sich nicht rückgängig machen.",  // de
         "Tutto quanto sopra viene rimosso. Non si può annullare.",                     // it
         "Tot ce e mai sus dispare. Acțiunea nu poate fi anulată.",                     // ro
         "Tot l'anterior desapareix. Això no es pot desfer.",                           // ca
         "Todo o anterior desaparece. Isto non se pode desfacer.",                      // gl
         "Goiko guztia desagertzen da. Ezin da desegin.",                               // eu
         "Alles hierboven verdwijnt. Dit kan niet ongedaan worden gemaakt.",            // nl
         "Wszystko powyżej zniknie. Tego nie da się cofnąć.",                           // pl
         "Allt ovan försvinner. Det kan inte ångras.",                                  // sv
     }},
    {UiText::DeleteMemoryQuestion,
     {
         "Delete memory #{id}?",             // en
         "¿Eliminar la memoria #{id}?",      // es
         "Eliminar a memória #{id}?",        // pt
         "Supprimer le souvenir #{id} ?",    // fr
         "Erinnerung #{id} löschen?",        // de
         "Eliminare la memoria #{id}?",      // it
         "Ștergi memoria #{id}?",            // ro
         "Vols eliminar la memòria #{id}?",  // ca
         "Eliminar a memoria #{id}?",        // gl
         "#{id} memoria ezabatu?",           // eu
         "Herinnering #{id} verwijderen?",   // nl
         "Usunąć wspomnienie #{id}?",        // pl
         "Radera minne #{id}?",              // sv
     }},
    {UiText::DeletePromptQuestion,
     {
         "Delete prompt #{id}?",            // en
         "¿Eliminar el prompt #{id}?",      // es
         "Eliminar o prompt #{id}?",        // pt
         "Supprimer le prompt #{id} ?",     // fr
         "Prompt #{id} löschen?",           // de
         "Eliminare il prompt #{id}?",      // it
         "Ștergi promptul #{id}?",          // ro
         "Vols eliminar el prompt #{id}?",  // ca
         "Eliminar o prompt #{id}?",        // gl
         "#{id} prompta ezabatu?",          // eu
         "Prompt #{id} verwijderen?",       // nl
         "Usunąć prompt #{id}?",            // pl
         "Radera prompt #{id}?",            // sv
     }},
    {UiText::DeleteSessionQuestion,
     {
         "Delete session {id}?",           // en
         "¿Eliminar la sesión {id}?",      // es
         "Eliminar a sessão {id}?",        // pt
         "Supprimer la session {id} ?",    // fr
         "Sitzung {id} löschen?",          // de
         "Eliminare la sessione {id}?",    // it
         "Ștergi sesiunea {id}?",          // ro
         "Vols eliminar la sessió {id}?",  // ca
         "Eliminar a sesión {id}?",        // gl
         "{id} saioa ezabatu?",            // eu
         "Sessie {id} verwijderen?",       // nl
         "Usunąć sesję {id}?",             // pl
         "Radera session {id}?",           // sv
     }},
    {UiText::DeleteProjectQuestion,
     {
         "Delete project {name}?",             // en
         "¿Eliminar el proyecto {name}?",      // es
         "Eliminar o projeto {name}?",         // pt
         "Supprimer le projet {name} ?",       // fr
         "Projekt {name} löschen?",            // de
         "Eliminare il progetto {name}?",      // it
         "Ștergi proiectul {name}?",           // ro
         "Vols eliminar el projecte {name}?",  // ca
         "Eliminar o proxecto {name}?",        // gl
         "{name} proiektua ezabatu?",          // eu
         "Project {name} verwijderen?",        // nl
         "Usunąć projekt {name}?",             // pl
         "Radera projekt {name}?",             // sv
     }},
    {UiText::CannotBeUndone,
     {
         "This cannot be undone.",                   // en
         "Esto no se puede deshacer.",               // es
         "Isto não pode ser desfeito.",              // pt
         "C'est irréversible.",                      // fr
         "Das lässt sich nicht rückgängig machen.",  // de
         "Non si può annullare.",                    // it
         "Acțiunea nu poate fi anulată.",            // ro
         "Això no es pot desfer.",                   // ca
         "Isto non se pode desfacer.",               // gl
         "Ezin da desegin.",                         // eu
         "Dit kan niet ongedaan worden gemaakt.",    // nl
         "Tego nie da się cofnąć.",                  // pl
         "Det kan inte ångras.",                     // sv
     }},
    {UiText::PromptsCannotBeRecovered,
     {
         "Memories hidden, prompts erased, and there is no undo.",                       // en
         "Las memorias se ocultan, los prompts se borran, y no se puede deshacer.",      // es
         "As memórias ficam ocultas, os prompts são apagados, e não se pode desfazer.",  // pt
         "Souvenirs masqués, prompts effacés, et sans retour possible.",                 // fr
         "Erinnerungen ausgeblendet, Prompts entfernt — nicht rückgängig zu machen.",    // de
         "Memorie nascoste, prompt cancellati, e non si può annullare.",                 // it
         "Memoriile ascunse, prompturile șterse, și nu poate fi anulat.",                // ro
         "Les memòries s'amaguen, els prompts s'esborren, i no es pot desfer.",          // ca
         "As memorias ocúltanse, os prompts bórranse, e non se pode desfacer.",          // gl
         "Memoriak ezkutatu, promptak ezabatu, eta ezin da desegin.",                    // eu
         "Herinneringen verborgen, prompts gewist, en niet ongedaan te maken.",          // nl
         "Wspomnienia ukryte, prompty wymazane, i nie da się tego cofnąć.",              // pl
         "Minnen döljs, promptar raderas, och det går inte att ångra.",                  // sv
     }},
    {UiText::CanBeRecovered,
     {
         "Hidden, not erased, and there is no undo.",                         // en
         "Se oculta, no se borra, y no se puede deshacer.",                   // es
         "Fica oculto, não apagado, e não se pode desfazer.",                 // pt
         "Masqué, pas effacé, et sans retour possible.",                      // fr
         "Ausgeblendet, nicht entfernt — und nicht rückgängig zu machen.",    // de
         "Nascosto, non cancellato, e non si può annullare.",                 // it
         "Ascuns, nu șters de tot, și nu poate fi anulat.",                   // ro
         "S'amaga, no s'esborra, i no es pot desfer.",                        // ca
         "Ocúltase, non se borra, e non se pode desfacer.",                   // gl
         "Ezkutatu egiten da, ez da guztiz ezabatzen, eta ezin da desegin.",  // eu
         "Verborgen, niet gewist, en niet ongedaan te maken.",                // nl
         "Ukryte, nie wymazane, i nie da się tego cofnąć.",                   // pl
         "Dolt, inte utplånat, och det går inte att ångra.",                  // sv
     }},
    {UiText::GonePermanently,
     {
         "permanently deleted",        // en
         "eliminado definitivamente",  // es
         "eliminada definitivamente",  // pt
         "supprimé définitivement",    // fr
         "endgültig gelöscht",         // de
         "eliminato definitivamente",  // it
         "șters definitiv",            // ro
         "eliminat definitivament",    // ca
         "eliminada definitivamente",  // gl
         "betiko ezabatuta",           // eu
         "definitief verwijderd",      // nl
         "usunięto trwale",            // pl
         "raderats permanent",         // sv
     }},
    {UiText::GoneDeleted,
     {
         "deleted",     // en
         "eliminado",   // es
         "eliminada",   // pt
         "supprimé",    // fr
         "gelöscht",    // de
         "eliminato",   // it
         "șters",       // ro
         "eliminat",    // ca
         "eliminada",   // gl
         "ezabatuta",   // eu
         "verwijderd",  // nl
         "usunięto",    // pl
         "raderats",    // sv
     }},
    {UiText::MemoryCount,
     {
         "{count} memory(s)",        // en
         "{count} memoria(s)",       // es
         "{count} memória(s)",       // pt
         "{count} souvenir(s)",      // fr
         "{count} Erinnerung(en)",   // de
         "{count} memoria/e",        // it
         "{count} memorii",          // ro
         "{count} memòria/es",       // ca
         "{count} memoria(s)",       // gl
         "{count} memoria",          // eu
         "{count} herinnering(en)",  // nl
         "{count} wspomnień",        // pl
         "{count} minne(n)",         // sv
     }},
    {UiText::SessionCount,
     {
         "{count} session(s)",   // en
         "{count} sesión(es)",   // es
         "{count} sessão(ões)",  // pt
         "{count} session(s)",   // fr
         "{count} Sitzung(en)",  // de
         "{count} sessione/i",   // it
         "{count} sesiuni",      // ro
         "{count} sessió/ons",   // ca
         "{count} sesión(s)",    // gl
         "{count} saio",         // eu
         "{count} sessie(s)",    // nl
         "{count} sesji",        // pl
         "{count} session(er)",  // sv
     }},
    {UiText::PromptCount,
     {
         "{count} prompt(s)",   // en
         "{count} prompt(s)",   // es
         "{count} prompt(s)",   // pt
         "{count} prompt(s)",   // fr
         "{count} Prompt(s)",   // de
         "{count} prompt",      // it
         "{count} prompturi",   // ro
         "{count} prompt(s)",   // ca
         "{count} prompt(s)",   // gl
         "{count} prompt",      // eu
         "{count} prompt(s)",   // nl
         "{count} promptów",    // pl
         "{count} prompt(ar)",  // sv
     }},
    {UiText::Copied,
     {
         "Copied {count} characters to the clipboard",                // en
         "Se copiaron {count} caracteres al portapapeles",            // es
         "Copiados {count} caracteres para a área de transferência",  // pt
         "{count} caractères copiés dans le presse-papiers",          // fr
         "{count} Zeichen in die Zwischenablage kopiert",             // de
         "Copiati {count} caratteri negli appunti",                   // it
         "S-au copiat {count} caractere în clipboard",                // ro
         "S'han copiat {count} caràcters al porta-retalls",           // ca
         "Copiáronse {count} caracteres no portapapeis",              // gl
         "{count} karaktere arbelera kopiatu dira",                   // eu
         "{count} tekens naar het klembord gekopieerd",               // nl
         "Skopiowano do schowka znaki: {count}",                      // pl
         "Kopierade {count} tecken till urklipp",                     // sv
     }},
    {UiText::DataRefreshed,
     {
         "Data refreshed",       // en
         "Datos actualizados",   // es
         "Dados atualizados",    // pt
         "Données actualisées",  // fr
         "Daten aktualisiert",   // de
         "Dati aggiornati",      // it
         "Date reîmprospătate",  // ro
         "Dades actualitzades",  // ca
         "Datos actualizados",   // gl
         "Datuak freskatuta",    // eu
         "Gegevens vernieuwd",   // nl
         "Dane odświeżone",      // pl
         "Data uppdaterad",      // sv
     }},
    {UiText::MemoryGone,
     {
         "Memory #{id} {gone}",               // en
         "Se ha {gone} la memoria #{id}",     // es
         "A memória #{id} foi {gone}",        // pt
         "Velto a {gone} le souvenir #{id}",  // fr
         "Erinnerung #{id} {gone}",           // de
         "Velto ha {gone} la memoria #{id}",  // it
         "Velto a {gone} memoria #{id}",      // ro
         "S'ha {gone} la memòria #{id}",      // ca
         "A memoria #{id} foi {gone}",        // gl
         "#{id} memoria {gone}",              // eu
         "Herinnering #{id} {gone}",          // nl
         "Wspomnienie #{id}: {gone}",         // pl
         "Minne #{id} har {gone}",            // sv
     }},
    {UiText::PromptDeleted,
     {
         "Prompt #{id} deleted",             // en
         "Se ha eliminado el prompt #{id}",  // es
         "O prompt #{id} foi eliminado",     // pt
         "Prompt #{id} supprimé",            // fr
         "Prompt #{id} gelöscht",            // de
         "Prompt #{id} eliminato",           // it
         "Promptul #{id} a fost șters",      // ro
         "S'ha eliminat el prompt #{id}",    // ca
         "O prompt #{id} foi eliminado",     // gl
         "#{id} prompta ezabatuta",          // eu
         "Prompt #{id} verwijderd",          // nl
         "Usunięto prompt #{id}",            // pl
         "Prompt #{id} raderad",             // sv
     }},
    {UiText::SessionGone,
     {
         "Session {id} {gone}, with {memories} memory(s) and {prompts} prompt(s)",              // en
         "Se ha {gone} la sesión {id}, con {memories} memoria(s) y {prompts} prompt(s)",        // es
         "A sessão {id} foi {gone}, com {memories} memória(s) e {prompts} prompt(s)",           // pt
         "Velto a {gone} la session {id}, avec {memories} souvenir(s) et {prompts} prompt(s)",  // fr
         "Sitzung {id} {gone}, mit {memories} Erinnerung(en) und {prompts} Prompt(s)",          // de
         "Velto ha {gone} la sessione {id}, con {memories} memoria/e e {prompts} prompt",       // it
         "Velto a {gone} sesiunea {id}, cu {memories} memorii și {prompts} prompturi",          // ro
         "S'ha {gone} la sessió {id}, amb {memories} memòria/es i {prompts} prompt(s)",         // ca
         "A sesión {id} foi {gone}, con {memories} memoria(s) e {prompts} prompt(s)",           // gl
         "{id} saioa {gone}, {memories} memoria eta {prompts} prompt barne",                    // eu
         "Sessie {id} {gone}, met {memories} herinnering(en) en {prompts} prompt(s)",           // nl
         "Sesja {id}: {gone} wraz ze wspomnieniami ({memories}) i promptami ({prompts})",       // pl
         "Session {id} har {gone}, med {memories} minne(n) och {prompts} prompt(ar)",           // sv
     }},
    {UiText::ProjectGone,
     {
         "Project {name} {gone}, with {memories} memory(s), {sessions} session(s) and {prompts} prompt(s)",  // en
         "Se ha {gone} el proyecto {name}, con {memories} memoria(s), {sessions} sesión(es) y {prompts} prompt(s)",  // es
         "A informação do projeto {name} foi {gone}: {memories} memória(s), {sessions} sessão(ões) e {prompts} prompt(s)",  // pt
         "Velto a {gone} le projet {name}, avec {memories} souvenir(s), {sessions} session(s) et {prompts} prompt(s)",  // fr
         "Projekt {name} {gone}, mit {memories} Erinnerung(en), {sessions} Sitzung(en) und {prompts} Prompt(s)",  // de
         "Velto ha {gone} il progetto {name}, con {memories} memoria/e, {sessions} sessione/i e {prompts} prompt",  // it
         "Velto a {gone} proiectul {name}, cu {memories} memorii, {sessions} sesiuni și {prompts} prompturi",  // ro
         "S'ha {gone} el projecte {name}, amb {memories} memòria/es, {sessions} sessió/ons i {prompts} prompt(s)",  // ca
         "A información do proxecto {name} foi {gone}: {memories} memoria(s), {sessions} sesión(s) e {prompts} prompt(s)",  // gl
         "{name} proiektua {gone}, {memories} memoria, {sessions} saio eta {prompts} prompt barne",             // eu
         "Project {name} {gone}, met {memories} herinnering(en), {sessions} sessie(s) en {prompts} prompt(s)",  // nl
         "Projekt {name}: {gone} wraz ze wspomnieniami ({memories}), sesjami ({sessions}) i promptami ({prompts})",  // pl
         "Projekt {name} har {gone}, med {memories} minne(n), {sessions} session(er) och {prompts} prompt(ar)",  // sv
     }},
    {UiText::SessionsKept,
     {
         " — {count} session(s) kept, they hold other projects' rows",                         // en
         " — se conservaron {count} sesión(es), contienen filas de otros proyectos",           // es
         " — {count} sessão(ões) mantida(s), contêm linhas de outros projetos",                // pt
         " — {count} session(s) conservée(s), elles contiennent des lignes d'autres projets",  // fr
         " — {count} Sitzung(en) behalten, sie enthalten Zeilen anderer Projekte",             // de
         " — {count} sessione/i conservata/e, contengono righe di altri progetti",             // it
         " — {count} sesiuni păstrate, conțin rânduri ale altor proiecte",                     // ro
         " — s'han conservat {count} sessió/ons, contenen files d'altres projectes",           // ca
         " — conserváronse {count} sesión(s), conteñen filas doutros proxectos",               // gl
         " — {count} saio mantendu dira, beste proiektu batzuen errenkadak dituzte",           // eu
         " — {count} sessie(s) behouden, ze bevatten rijen van andere projecten",              // nl
         " — zachowano sesje ({count}), zawierają wiersze innych projektów",                   // pl
         " — {count} session(er) behölls, de innehåller rader från andra projekt",             // sv
     }},
    {UiText::CaveatsUnreadable,
     {
         "Its caveats could not be read: this memory may have been superseded or contradicted",               // en
         "No se pudieron leer sus advertencias: puede que esta memoria haya sido reemplazada o contradicha",  // es
         "Não foi possível ler as suas ressalvas: esta memória pode ter sido substituída ou contradita",      // pt
         "Impossible de lire ses réserves : ce souvenir a peut-être été remplacé ou contredit",               // fr
         "Die Vorbehalte dazu konnten nicht gelesen werden: diese Erinnerung wurde vielleicht ersetzt oder widerlegt",  // de
         "Impossibile leggere le sue avvertenze: questa memoria potrebbe essere stata sostituita o contraddetta",  // it
         "Avertismentele ei nu au putut fi citite: este posibil ca această memorie să fi fost înlocuită sau contrazisă",  // ro
         "No s'han pogut llegir les seves advertències: potser aquesta memòria ha estat substituïda o contradita",  // ca
         "Non se puideron ler as súas advertencias: pode que esta memoria fose substituída ou contradita",  // gl
         "Ezin izan dira bere oharpenak irakurri: baliteke memoria hau ordeztua edo kontraesana izatea",    // eu
         "De kanttekeningen konden niet worden gelezen: deze herinnering is misschien vervangen of tegengesproken",  // nl
         "Nie udało się odczytać jego zastrzeżeń: to wspomnienie mogło zostać zastąpione lub podważone",  // pl
         "Dess förbehåll kunde inte läsas: det här minnet kan ha ersatts eller motsagts",                 // sv
     }},
    {UiText::SearchCounts,
     {
         "\"{query}\": {observations} observation(s), {sessions} session(s), {prompts} prompt(s)",     // en
         "\"{query}\": {observations} observación(es), {sessions} sesión(es), {prompts} prompt(s)",    // es
         "\"{query}\": {observations} observação(ões), {sessions} sessão(ões), {prompts} prompt(s)",   // pt
         "\"{query}\" : {observations} observation(s), {sessions} session(s), {prompts} prompt(s)",    // fr
         "\"{query}\": {observations} Beobachtung(en), {sessions} Sitzung(en), {prompts} Prompt(s)",   // de
         "\"{query}\": {observations} osservazione/i, {sessions} sessione/i, {prompts} prompt",        // it
         "\"{query}\": {observations} observații, {sessions} sesiuni, {prompts} prompturi",            // ro
         "\"{query}\": {observations} observació/ons, {sessions} sessió/ons, {prompts} prompt(s)",     // ca
         "\"{query}\": {observations} observación(s), {sessions} sesión(s), {prompts} prompt(s)",      // gl
         "\"{query}\": {observations} behaketa, {sessions} saio, {prompts} prompt",                    // eu
         "\"{query}\": {observations} observatie(s), {sessions} sessie(s), {prompts} prompt(s)",       // nl
         "\"{query}\": obserwacje: {observations}, sesje: {sessions}, prompty: {prompts}",             // pl
         "\"{query}\": {observations} observation(er), {sessions} session(er), {prompts} prompt(ar)",  // sv
     }},
    {UiText::ConfirmFooter,
     {
         "y confirm  n/Esc cancel",        // en
         "y confirmar  n/Esc cancelar",    // es
         "y confirmar  n/Esc cancelar",    // pt
         "y confirmer  n/Esc annuler",     // fr
         "y bestätigen  n/Esc abbrechen",  // de
         "y conferma  n/Esc annulla",      // it
         "y confirmă  n/Esc anulează",     // ro
         "y confirma  n/Esc cancel·la",    // ca
         "y confirmar  n/Esc cancelar",    // gl
         "y berretsi  n/Esc utzi",         // eu
         "y bevestigen  n/Esc annuleren",  // nl
         "y potwierdź  n/Esc anuluj",      // pl
         "y bekräfta  n/Esc avbryt",       // sv
     }},
    {UiText::DialogFooter,
     {
         "y delete    any other key cancels",                    // en
         "y eliminar    cualquier otra tecla cancela",           // es
         "y eliminar    qualquer outra tecla cancela",           // pt
         "y supprimer    toute autre touche annule",             // fr
         "y löschen    jede andere Taste bricht ab",             // de
         "y elimina    qualsiasi altro tasto annulla",           // it
         "y șterge    orice altă tastă anulează",                // ro
         "y elimina    qualsevol altra tecla cancel·la",         // ca
         "y eliminar    calquera outra tecla cancela",           // gl
         "y ezabatu    beste edozein teklak uzten du",           // eu
         "y verwijderen    elke andere toets annuleert",         // nl
         "y usuń    każdy inny klawisz anuluje",                 // pl
         "y radera    vilken annan tangent som helst avbryter",  // sv
     }},
    {UiText::DialogHint,
     {
         "y  delete            any other key  cancel",              // en
         "y  eliminar            cualquier otra tecla  cancelar",   // es
         "y  eliminar            qualquer outra tecla  cancelar",   // pt
         "y  supprimer            toute autre touche  annuler",     // fr
         "y  löschen            jede andere Taste  abbrechen",      // de
         "y  elimina            qualsiasi altro tasto  annulla",    // it
         "y  șterge            orice altă tastă  anulează",         // ro
         "y  elimina            qualsevol altra tecla  cancel·la",  // ca
         "y  eliminar            calquera outra tecla  cancelar",   // gl
         "y  ezabatu            beste edozein tekla  utzi",         // eu
         "y  verwijderen            elke andere toets  annuleren",  // nl
         "y  usuń            każdy inny klawisz  anuluj",           // pl
         "y  radera            annan tangent  avbryt",              // sv
     }},
    {UiText::HomeHint,
     {
         "j/k navigate  Enter select  / search  ? help  q quit",               // en
         "j/k navegar  Enter seleccionar  / buscar  ? ayuda  q salir",         // es
         "j/k navegar  Enter selecionar  / pesquisar  ? ajuda  q sair",        // pt
         "j/k naviguer  Enter sélectionner  / rechercher  ? aide  q quitter",  // fr
         "j/k navigieren  Enter auswählen  / suchen  ? Hilfe  q beenden",      // de
         "j/k naviga  Enter seleziona  / cerca  ? aiuto  q esci",              // it
         "j/k navighează  Enter selectează  / caută  ? ajutor  q ieșire",      // ro
         "j/k navega  Enter selecciona  / cerca  ? ajuda  q surt",             // ca
         "j/k navegar  Enter seleccionar  / buscar  ? axuda  q saír",          // gl
         "j/k nabigatu  Enter hautatu  / bilatu  ? laguntza  q irten",         // eu
         "j/k navigeren  Enter selecteren  / zoeken  ? hulp  q afsluiten",     // nl
         "j/k nawigacja  Enter wybierz  / szukaj  ? pomoc  q wyjdź",           // pl
         "j/k navigera  Enter välj  / sök  ? hjälp  q avsluta",                // sv
     }},
    {UiText::SearchInputHint,
     {
         "type to search as you go  Ctrl-U clear  Enter/Esc back to the list",                   // en
         "escribe para buscar al vuelo  Ctrl-U borrar  Enter/Esc volver a la lista",             // es
         "escreve e a pesquisa acompanha  Ctrl-U limpar  Enter/Esc voltar à lista",              // pt
         "tape pour chercher au fil de la frappe  Ctrl-U effacer  Enter/Esc retour à la liste",  // fr
         "tippen, um sofort zu suchen  Ctrl-U leeren  Enter/Esc zurück zur Liste",               // de
         "scrivi e la ricerca ti segue  Ctrl-U svuota  Enter/Esc torna all'elenco",              // it
         "scrie ca să cauți din mers  Ctrl-U golește  Enter/Esc înapoi la listă",                // ro
         "escriu per cercar sobre la marxa  Ctrl-U esborra  Enter/Esc torna a la llista",        // ca
         "escribe para buscar ao momento  Ctrl-U limpar  Enter/Esc volver á lista",              // gl
         "idatzi ahala bilatzen da  Ctrl-U garbitu  Enter/Esc zerrendara itzuli",                // eu
         "typ en er wordt meteen gezocht  Ctrl-U wissen  Enter/Esc terug naar de lijst",         // nl
         "pisz, aby szukać na bieżąco  Ctrl-U wyczyść  Enter/Esc powrót do listy",               // pl
         "skriv så söks det medan du skriver  Ctrl-U rensa  Enter/Esc tillbaka till listan",     // sv
     }},
    {UiText::FilterHint,
     {
         "j/k project  space toggle  f/Esc done  q quit",               // en
         "j/k proyecto  espacio marcar  f/Esc listo  q salir",          // es
         "j/k projeto  espaço marcar  f/Esc concluir  q sair",          // pt
         "j/k projet  espace cocher  f/Esc terminé  q quitter",         // fr
         "j/k Projekt  Leertaste umschalten  f/Esc fertig  q beenden",  // de
         "j/k progetto  spazio segna/togli  f/Esc fatto  q esci",       // it
         "j/k proiect  spațiu comută  f/Esc gata  q ieșire",            // ro
         "j/k projecte  espai marca  f/Esc fet  q surt",                // ca
         "j/k proxecto  espazo marcar  f/Esc feito  q saír",            // gl
         "j/k proiektua  zuriunea markatu  f/Esc eginda  q irten",      // eu
         "j/k project  spatie aan/uit  f/Esc klaar  q afsluiten",       // nl
         "j/k projekt  spacja przełącz  f/Esc gotowe  q wyjdź",         // pl
         "j/k projekt  mellanslag växla  f/Esc klar  q avsluta",        // sv
     }},
    {UiText::SearchResultsHint,
     {
         "j/k select  Enter open  Tab next  f filter  / edit  Esc clear the search",                      // en
         "j/k seleccionar  Enter abrir  Tab siguiente  f filtrar  / editar  Esc borrar la búsqueda",      // es
         "j/k selecionar  Enter abrir  Tab seguinte  f filtrar  / editar  Esc limpar a pesquisa",         // pt
         "j/k sélectionner  Enter ouvrir  Tab suivant  f filtrer  / modifier  Esc effacer la recherche",  // fr
         "j/k auswählen  Enter öffnen  Tab weiter  f filtern  / bearbeiten  Esc Suche leeren",            // de
         "j/k seleziona  Enter apri  Tab successivo  f filtra  / modifica  Esc svuota la ricerca",        // it
         "j/k selectează  Enter deschide  Tab următorul  f filtrează  / editează  Esc golește căutarea",  // ro
         "j/k selecciona  Enter obre  Tab següent  f filtra  / edita  Esc esborra la cerca",              // ca
         "j/k seleccionar  Enter abrir  Tab seguinte  f filtrar  / editar  Esc limpar a busca",           // gl
         "j/k hautatu  Enter ireki  Tab hurrengoa  f iragazi  / editatu  Esc bilaketa garbitu",           // eu
         "j/k selecteren  Enter openen  Tab volgende  f filteren  / bewerken  Esc zoekopdracht wissen",   // nl
         "j/k wybierz  Enter otwórz  Tab dalej  f filtruj  / edytuj  Esc wyczyść wyszukiwanie",           // pl
         "j/k välj  Enter öppna  Tab nästa  f filtrera  / redigera  Esc rensa sökningen",                 // sv
     }},
    {UiText::SessionsHint,
     {
         "j/k session  Enter open  Tab next  f filter  / search  Esc back",               // en
         "j/k sesión  Enter abrir  Tab siguiente  f filtrar  / buscar  Esc volver",       // es
         "j/k sessão  Enter abrir  Tab seguinte  f filtrar  / pesquisar  Esc voltar",     // pt
         "j/k session  Enter ouvrir  Tab suivant  f filtrer  / rechercher  Esc retour",   // fr
         "j/k Sitzung  Enter öffnen  Tab weiter  f filtern  / suchen  Esc zurück",        // de
         "j/k sessione  Enter apri  Tab successivo  f filtra  / cerca  Esc indietro",     // it
         "j/k sesiune  Enter deschide  Tab următorul  f filtrează  / caută  Esc înapoi",  // ro
         "j/k sessió  Enter obre  Tab següent  f filtra  / cerca  Esc enrere",            // ca
         "j/k sesión  Enter abrir  Tab seguinte  f filtrar  / buscar  Esc volver",        // gl
         "j/k saioa  Enter ireki  Tab hurrengoa  f iragazi  / bilatu  Esc atzera",        // eu
         "j/k sessie  Enter openen  Tab volgende  f filteren  / zoeken  Esc terug",       // nl
         "j/k sesja  Enter otwórz  Tab dalej  f filtruj  / szukaj  Esc wstecz",           // pl
         "j/k session  Enter öppna  Tab nästa  f filtrera  / sök  Esc tillbaka",          // sv
     }},
    {UiText::PromptsHint,
     {
         "j/k prompt  Enter read  Tab next  f filter  / search  Esc back",               // en
         "j/k prompt  Enter leer  Tab siguiente  f filtrar  / buscar  Esc volver",       // es
         "j/k prompt  Enter ler  Tab seguinte  f filtrar  / pesquisar  Esc voltar",      // pt
         "j/k prompt  Enter lire  Tab suivant  f filtrer  / rechercher  Esc retour",     // fr
         "j/k Prompt  Enter lesen  Tab weiter  f filtern  / suchen  Esc zurück",         // de
         "j/k prompt  Enter leggi  Tab successivo  f filtra  / cerca  Esc indietro",     // it
         "j/k prompt  Enter citește  Tab următorul  f filtrează  / caută  Esc înapoi",   // ro
         "j/k prompt  Enter llegeix  Tab següent  f filtra  / cerca  Esc enrere",        // ca
         "j/k prompt  Enter ler  Tab seguinte  f filtrar  / buscar  Esc volver",         // gl
         "j/k prompta  Enter irakurri  Tab hurrengoa  f iragazi  / bilatu  Esc atzera",  // eu
         "j/k prompt  Enter lezen  Tab volgende  f filteren  / zoeken  Esc terug",       // nl
         "j/k prompt  Enter czytaj  Tab dalej  f filtruj  / szukaj  Esc wstecz",         // pl
         "j/k prompt  Enter läs  Tab nästa  f filtrera  / sök  Esc tillbaka",            // sv
     }},
    {UiText::ObservationsHint,
     {
         "j/k select  Enter detail  Tab next  f filter  / search  y copy  d delete",                      // en
         "j/k seleccionar  Enter detalle  Tab siguiente  f filtrar  / buscar  y copiar  d eliminar",      // es
         "j/k selecionar  Enter detalhe  Tab seguinte  f filtrar  / pesquisar  y copiar  d eliminar",     // pt
         "j/k sélectionner  Enter détail  Tab suivant  f filtrer  / rechercher  y copier  d supprimer",   // fr
         "j/k auswählen  Enter Detail  Tab weiter  f filtern  / suchen  y kopieren  d löschen",           // de
         "j/k seleziona  Enter dettaglio  Tab successivo  f filtra  / cerca  y copia  d elimina",         // it
         "j/k selectează  Enter detaliu  Tab următorul  f filtrează  / caută  y copiază  d șterge",       // ro
         "j/k selecciona  Enter detall  Tab següent  f filtra  / cerca  y copia  d elimina",              // ca
         "j/k seleccionar  Enter detalle  Tab seguinte  f filtrar  / buscar  y copiar  d eliminar",       // gl
         "j/k hautatu  Enter xehetasuna  Tab hurrengoa  f iragazi  / bilatu  y kopiatu  d ezabatu",       // eu
         "j/k selecteren  Enter details  Tab volgende  f filteren  / zoeken  y kopiëren  d verwijderen",  // nl
         "j/k wybierz  Enter szczegóły  Tab dalej  f filtruj  / szukaj  y kopiuj  d usuń",                // pl
         "j/k välj  Enter detalj  Tab nästa  f filtrera  / sök  y kopiera  d radera",                     // sv
     }},
    {UiText::DetailHint,
     {
         "j/k scroll  Enter/t timeline  y copy  d delete  Esc back  q quit",                   // en
         "j/k desplazar  Enter/t cronología  y copiar  d eliminar  Esc volver  q salir",       // es
         "j/k deslocar  Enter/t cronologia  y copiar  d eliminar  Esc voltar  q sair",         // pt
         "j/k défiler  Enter/t chronologie  y copier  d supprimer  Esc retour  q quitter",     // fr
         "j/k scrollen  Enter/t Zeitleiste  y kopieren  d löschen  Esc zurück  q beenden",     // de
         "j/k scorri  Enter/t cronologia  y copia  d elimina  Esc indietro  q esci",           // it
         "j/k derulează  Enter/t cronologie  y copiază  d șterge  Esc înapoi  q ieșire",       // ro
         "j/k desplaça  Enter/t cronologia  y copia  d elimina  Esc enrere  q surt",           // ca
         "j/k desprazar  Enter/t cronoloxía  y copiar  d eliminar  Esc volver  q saír",        // gl
         "j/k korritu  Enter/t kronologia  y kopiatu  d ezabatu  Esc atzera  q irten",         // eu
         "j/k scrollen  Enter/t tijdlijn  y kopiëren  d verwijderen  Esc terug  q afsluiten",  // nl
         "j/k przewiń  Enter/t oś czasu  y kopiuj  d usuń  Esc wstecz  q wyjdź",               // pl
         "j/k rulla  Enter/t tidslinje  y kopiera  d radera  Esc tillbaka  q avsluta",         // sv
     }},
    {UiText::SessionHint,
     {
         "j/k select  PgDn/End move  Enter detail  y copy  d delete  Esc back",                        // en
         "j/k seleccionar  PgDn/End mover  Enter detalle  y copiar  d eliminar  Esc volver",           // es
         "j/k selecionar  PgDn/End mover  Enter detalhe  y copiar  d eliminar  Esc voltar",            // pt
         "j/k sélectionner  PgDn/End déplacer  Enter détail  y copier  d supprimer  Esc retour",       // fr
         "j/k auswählen  PgDn/End bewegen  Enter Detail  y kopieren  d löschen  Esc zurück",           // de
         "j/k seleziona  PgDn/End sposta  Enter dettaglio  y copia  d elimina  Esc indietro",          // it
         "j/k selectează  PgDn/End mută  Enter detaliu  y copiază  d șterge  Esc înapoi",              // ro
         "j/k selecciona  PgDn/End mou  Enter detall  y copia  d elimina  Esc enrere",                 // ca
         "j/k seleccionar  PgDn/End mover  Enter detalle  y copiar  d eliminar  Esc volver",           // gl
         "j/k hautatu  PgDn/End mugitu  Enter xehetasuna  y kopiatu  d ezabatu  Esc atzera",           // eu
         "j/k selecteren  PgDn/End verplaatsen  Enter details  y kopiëren  d verwijderen  Esc terug",  // nl
         "j/k wybierz  PgDn/End przesuń  Enter szczegóły  y kopiuj  d usuń  Esc wstecz",               // pl
         "j/k välj  PgDn/End flytta  Enter detalj  y kopiera  d radera  Esc tillbaka",                 // sv
     }},
    {UiText::TimelineHint,
     {
         "j/k select  Enter detail  Esc back  / search  q quit",                 // en
         "j/k seleccionar  Enter detalle  Esc volver  / buscar  q salir",        // es
         "j/k selecionar  Enter detalhe  Esc voltar  / pesquisar  q sair",       // pt
         "j/k sélectionner  Enter détail  Esc retour  / rechercher  q quitter",  // fr
         "j/k auswählen  Enter Detail  Esc zurück  / suchen  q beenden",         // de
         "j/k seleziona  Enter dettaglio  Esc indietro  / cerca  q esci",        // it
         "j/k selectează  Enter detaliu  Esc înapoi  / caută  q ieșire",         // ro
         "j/k selecciona  Enter detall  Esc enrere  / cerca  q surt",            // ca
         "j/k seleccionar  Enter detalle  Esc volver  / buscar  q saír",         // gl
         "j/k hautatu  Enter xehetasuna  Esc atzera  / bilatu  q irten",         // eu
         "j/k selecteren  Enter details  Esc terug  / zoeken  q afsluiten",      // nl
         "j/k wybierz  Enter szczegóły  Esc wstecz  / szukaj  q wyjdź",          // pl
         "j/k välj  Enter detalj  Esc tillbaka  / sök  q avsluta",               // sv
     }},
    {UiText::SetupHint,
     {
         "j/k select  space tick  Enter continue  Backspace back  Esc cancel",                 // en
         "j/k seleccionar  espacio marcar  Enter continuar  Backspace atrás  Esc cancelar",    // es
         "j/k selecionar  espaço marcar  Enter continuar  Backspace voltar  Esc cancelar",     // pt
         "j/k sélectionner  espace cocher  Enter continuer  Backspace retour  Esc annuler",    // fr
         "j/k auswählen  Leertaste ankreuzen  Enter weiter  Backspace zurück  Esc abbrechen",  // de
         "j/k seleziona  spazio spunta  Enter continua  Backspace indietro  Esc annulla",      // it
         "j/k selectează  spațiu bifează  Enter continuă  Backspace înapoi  Esc anulează",     // ro
         "j/k selecciona  espai marca  Enter continua  Backspace enrere  Esc cancel·la",       // ca
         "j/k seleccionar  espazo marcar  Enter continuar  Backspace atrás  Esc cancelar",     // gl
         "j/k hautatu  zuriunea markatu  Enter jarraitu  Backspace atzera  Esc utzi",          // eu
         "j/k selecteren  spatie aanvinken  Enter doorgaan  Backspace terug  Esc annuleren",   // nl
         "j/k wybierz  spacja zaznacz  Enter dalej  Backspace wstecz  Esc anuluj",             // pl
         "j/k välj  mellanslag bocka  Enter fortsätt  Backspace tillbaka  Esc avbryt",         // sv
     }},
    {UiText::OptionsHint,
     {
         "j/k select  Enter choose  Esc back",           // en
         "j/k seleccionar  Enter elegir  Esc volver",    // es
         "j/k selecionar  Enter escolher  Esc voltar",   // pt
         "j/k sélectionner  Enter choisir  Esc retour",  // fr
         "j/k auswählen  Enter wählen  Esc zurück",      // de
         "j/k seleziona  Enter scegli  Esc indietro",    // it
         "j/k selectează  Enter alege  Esc înapoi",      // ro
         "j/k selecciona  Enter tria  Esc enrere",       // ca
         "j/k seleccionar  Enter escoller  Esc volver",  // gl
         "j/k hautatu  Enter aukeratu  Esc atzera",      // eu
         "j/k selecteren  Enter kiezen  Esc terug",      // nl
         "j/k wybierz  Enter zatwierdź  Esc wstecz",     // pl
         "j/k markera  Enter välj  Esc tillbaka",        // sv
     }},
    {UiText::CloudHint,
     {
         "R refresh  Esc back  q quit",              // en
         "R actualizar  Esc volver  q salir",        // es
         "R atualizar  Esc voltar  q sair",          // pt
         "R actualiser  Esc retour  q quitter",      // fr
         "R aktualisieren  Esc zurück  q beenden",   // de
         "R aggiorna  Esc indietro  q esci",         // it
         "R reîmprospătează  Esc înapoi  q ieșire",  // ro
         "R actualitza  Esc enrere  q surt",         // ca
         "R actualizar  Esc volver  q saír",         // gl
         "R freskatu  Esc atzera  q irten",          // eu
         "R vernieuwen  Esc terug  q afsluiten",     // nl
         "R odśwież  Esc wstecz  q wyjdź",           // pl
         "R uppdatera  Esc tillbaka  q avsluta",     // sv
     }},
    {UiText::HelpHint,
     {
         "Enter/Esc back  q quit",         // en
         "Enter/Esc volver  q salir",      // es
         "Enter/Esc voltar  q sair",       // pt
         "Enter/Esc retour  q quitter",    // fr
         "Enter/Esc zurück  q beenden",    // de
         "Enter/Esc indietro  q esci",     // it
         "Enter/Esc înapoi  q ieșire",     // ro
         "Enter/Esc enrere  q surt",       // ca
         "Enter/Esc volver  q saír",       // gl
         "Enter/Esc atzera  q irten",      // eu
         "Enter/Esc terug  q afsluiten",   // nl
         "Enter/Esc wstecz  q wyjdź",      // pl
         "Enter/Esc tillbaka  q avsluta",  // sv
     }},
    {UiText::HelpText,
     {
         // en
         "Navigation\n"
         "  j / Down       move selection or scroll down\n"
         "  k / Up         move selection or scroll up\n"
         "  PgDn / PgUp    a screenful at a time\n"
         "  End / Home     the end of the list, and the start\n"
         "  Tab            dashboard: show the next list —\n"
         "                 observations, sessions, prompts\n"
         "  Enter          open selection / timeline\n"
         "  Esc            cancel or go back\n"
         "\n"
         "Narrowing the lists\n"
         "  f              filter by project, where space marks and\n"
         "                 unmarks. No marks means every project.\n"
         "  /              search. It runs as you type, and matches\n"
         "                 the word being typed by its start. Both\n"
         "                 narrowings apply at once, to all three lists.\n"
         "  Esc            leave the filters, then drop the search,\n"
         "                 then leave the page — in that order.\n"
         "\n"
         "Views\n"
         "  g / r          dashboard, on the observations\n"
         "  s              dashboard, on the sessions\n"
         "  t              timeline from detail\n"
         "  S              agent setup\n"
         "  c              cloud replication\n"
         "  ? / h          this help\n"
         "\n"
         "Actions\n"
         "  y              copy the selected memory to the clipboard\n"
         "  d              delete what the cursor is on — a memory, a\n"
         "                 prompt, or what a session or a project holds\n"
         "                 (the sessions themselves stay). Asks first.\n"
         "  D              the same, sessions included. Asks first.\n"
         "                 Nothing deleted either way comes back.\n"
         "\n"
         "General\n"
         "  R              refresh dashboard data\n"
         "  Ctrl-U         clear the search input\n"
         "  q              quit (outside the search input)",
         // es
         "Navegación\n"
         "  j / Abajo      mueve la selección o desplaza hacia abajo\n"
         "  k / Arriba     mueve la selección o desplaza hacia arriba\n"
         "  PgDn / PgUp    una pantalla cada vez\n"
         "  End / Home     el final de la lista, y el principio\n"
         "  Tab            panel: muestra la lista siguiente —\n"
         "                 observaciones, sesiones, prompts\n"
         "  Enter          abre la selección / la cronología\n"
         "  Esc            cancela o vuelve atrás\n"
         "\n"
         "Acotar las listas\n"
         "  f              filtra por proyecto; espacio marca y\n"
         "                 desmarca. Sin marcas, entran todos los proyectos.\n"
         "  /              busca. Funciona mientras escribes y encuentra\n"
         "                 la palabra que escribes por su comienzo. Ambos\n"
         "                 filtros se aplican a la vez, a las tres listas.\n"
         "  Esc            sale de los filtros, luego quita la búsqueda\n"
         "                 y luego sale de la página — en ese orden.\n"
         "\n"
         "Vistas\n"
         "  g / r          panel, en las observaciones\n"
         "  s              panel, en las sesiones\n"
         "  t              cronología desde el detalle\n"
         "  S              configuración de agentes\n"
         "  c              replicación en la nube\n"
         "  ? / h          esta ayuda\n"
         "\n"
         "Acciones\n"
         "  y              copia la memoria seleccionada al portapapeles\n"
         "  d              elimina lo que está bajo el cursor — una memoria, un\n"
         "                 prompt, o lo que guarda una sesión o un proyecto\n"
         "                 (las sesiones mismas se quedan). Pregunta antes.\n"
         "  D              lo mismo, sesiones incluidas. Pregunta antes.\n"
         "                 Lo eliminado no vuelve, de ninguna forma.\n"
         "\n"
         "General\n"
         "  R              actualiza los datos del panel\n"
         "  Ctrl-U         borra el campo de búsqueda\n"
         "  q              sale (fuera del campo de búsqueda)",
         // pt
         "Navegação\n"
         "  j / Baixo      move a seleção ou desloca para baixo\n"
         "  k / Cima       move a seleção ou desloca para cima\n"
         "  PgDn / PgUp    um ecrã de cada vez\n"
         "  End / Home     o fim da lista, e o início\n"
         "  Tab            painel: mostra a lista seguinte —\n"
         "                 observações, sessões, prompts\n"
         "  Enter          abre a seleção / a cronologia\n"
         "  Esc            cancela ou volta atrás\n"
         "\n"
         "Restringir as listas\n"
         "  f              filtra por projeto; o espaço marca e\n"
         "                 desmarca. Sem marcas, contam todos os projetos.\n"
         "  /              pesquisa. Corre enquanto escreves e encontra\n"
         "                 a palavra que estás a escrever pelo início. As duas\n"
         "                 restrições aplicam-se ao mesmo tempo, às três listas.\n"
         "  Esc            sai dos filtros, depois larga a pesquisa,\n"
         "                 depois sai da página — por esta ordem.\n"
         "\n"
         "Vistas\n"
         "  g / r          painel, nas observações\n"
         "  s              painel, nas sessões\n"
         "  t              cronologia a partir do detalhe\n"
         "  S              configuração dos agentes\n"
         "  c              replicação na nuvem\n"
         "  ? / h          esta ajuda\n"
         "\n"
         "Ações\n"
         "  y              copia a memória selecionada para a área de transferência\n"
         "  d              elimina o que está sob o cursor — uma memória, um\n"
         "                 prompt, ou o que uma sessão ou um projeto guarda\n"
         "                 (as próprias sessões ficam). Pergunta primeiro.\n"
         "  D              o mesmo, sessões incluídas. Pergunta primeiro.\n"
         "                 O que é eliminado não volta, de nenhuma forma.\n"
         "\n"
         "Geral\n"
         "  R              atualiza os dados do painel\n"
         "  Ctrl-U         limpa o campo de pesquisa\n"
         "  q              sai (fora do campo de pesquisa)",
         // fr
         "Navigation\n"
         "  j / Bas        déplace la sélection ou fait défiler vers le bas\n"
         "  k / Haut       déplace la sélection ou fait défiler vers le haut\n"
         "  PgDn / PgUp    un écran à la fois\n"
         "  End / Home     la fin de la liste, et le début\n"
         "  Tab            tableau de bord : affiche la liste suivante —\n"
         "                 observations, sessions, prompts\n"
         "  Enter          ouvre la sélection / la chronologie\n"
         "  Esc            annule ou revient en arrière\n"
         "\n"
         "Restreindre les listes\n"
         "  f              filtre par projet ; espace coche et\n"
         "                 décoche. Sans coche, tous les projets comptent.\n"
         "  /              recherche. Elle s'exécute pendant la frappe et trouve\n"
         "                 le mot en cours de frappe par son début. Les deux\n"
         "                 restrictions s'appliquent ensemble, aux trois listes.\n"
         "  Esc            quitte les filtres, puis abandonne la recherche,\n"
         "                 puis quitte la page — dans cet ordre.\n"
         "\n"
         "Vues\n"
         "  g / r          tableau de bord, sur les observations\n"
         "  s              tableau de bord, sur les sessions\n"
         "  t              chronologie depuis le détail\n"
         "  S              configuration des agents\n"
         "  c              réplication cloud\n"
         "  ? / h          cette aide\n"
         "\n"
         "Actions\n"
         "  y              copie le souvenir sélectionné dans le presse-papiers\n"
         "  d              supprime ce qui est sous le curseur — un souvenir, un\n"
         "                 prompt, ou ce que contient une session ou un projet\n"
         "                 (les sessions elles-mêmes restent). Demande d'abord.\n"
         "  D              la même chose, sessions comprises. Demande d'abord.\n"
         "                 Rien de supprimé ne revient, dans aucun cas.\n"
         "\n"
         "Général\n"
         "  R              actualise les données du tableau de bord\n"
         "  Ctrl-U         efface le champ de recherche\n"
         "  q              quitte (hors du champ de recherche)",
         // de
         "Navigation\n"
         "  j / Unten      Auswahl bewegen oder nach unten scrollen\n"
         "  k / Oben       Auswahl bewegen oder nach oben scrollen\n"
         "  PgDn / PgUp    eine Bildschirmseite auf einmal\n"
         "  End / Home     das Ende der Liste, und der Anfang\n"
         "  Tab            Übersicht: die nächste Liste zeigen —\n"
         "                 Beobachtungen, Sitzungen, Prompts\n"
         "  Enter          Auswahl öffnen / Zeitleiste\n"
         "  Esc            abbrechen oder zurückgehen\n"
         "\n"
         "Die Listen eingrenzen\n"
         "  f              nach Projekt filtern; die Leertaste markiert und\n"
         "                 entmarkiert. Keine Markierung heißt: jedes Projekt.\n"
         "  /              suchen. Die Suche läuft beim Tippen und findet\n"
         "                 das gerade getippte Wort über seinen Anfang. Beide\n"
         "                 Eingrenzungen gelten zugleich, für alle drei Listen.\n"
         "  Esc            verlässt die Filter, verwirft dann die Suche\n"
         "                 und verlässt dann die Seite — in dieser Reihenfolge.\n"
         "\n"
         "Ansichten\n"
         "  g / r          Übersicht, bei den Beobachtungen\n"
         "  s              Übersicht, bei den Sitzungen\n"
         "  t              Zeitleiste aus dem Detail\n"
         "  S              Einrichtung der Agenten\n"
         "  c              Cloud-Replikation\n"
         "  ? / h          diese Hilfe\n"
         "\n"
         "Aktionen\n"
         "  y              die ausgewählte Erinnerung in die Zwischenablage kopieren\n"
         "  d              löschen, worauf der Cursor steht — eine Erinnerung, einen\n"
         "                 Prompt oder was eine Sitzung oder ein Projekt enthält\n"
         "                 (die Sitzungen selbst bleiben). Fragt vorher nach.\n"
         "  D              dasselbe, samt Sitzungen. Fragt vorher nach.\n"
         "                 Was so oder so gelöscht ist, kommt nicht zurück.\n"
         "\n"
         "Allgemein\n"
         "  R              Daten der Übersicht aktualisieren\n"
         "  Ctrl-U         das Suchfeld leeren\n"
         "  q              beenden (außerhalb des Suchfelds)",
         // it
         "Navigazione\n"
         "  j / Giù        sposta la selezione o scorre in basso\n"
         "  k / Su         sposta la selezione o scorre in alto\n"
         "  PgDn / PgUp    una schermata alla volta\n"
         "  End / Home     la fine dell'elenco, e l'inizio\n"
         "  Tab            cruscotto: mostra l'elenco successivo —\n"
         "                 osservazioni, sessioni, prompt\n"
         "  Enter          apre la selezione / la cronologia\n"
         "  Esc            annulla o torna indietro\n"
         "\n"
         "Restringere gli elenchi\n"
         "  f              filtra per progetto; lo spazio segna e\n"
         "                 toglie il segno. Nessun segno vuol dire ogni progetto.\n"
         "  /              cerca. Parte mentre scrivi e trova\n"
         "                 la parola che stai scrivendo dal suo inizio. I due\n"
         "                 filtri valgono insieme, su tutti e tre gli elenchi.\n"
         "  Esc            esce dai filtri, poi lascia la ricerca,\n"
         "                 poi lascia la pagina — in quest'ordine.\n"
         "\n"
         "Viste\n"
         "  g / r          cruscotto, sulle osservazioni\n"
         "  s              cruscotto, sulle sessioni\n"
         "  t              cronologia dal dettaglio\n"
         "  S              configurazione degli agenti\n"
         "  c              replica cloud\n"
         "  ? / h          questo aiuto\n"
         "\n"
         "Azioni\n"
         "  y              copia la memoria selezionata negli appunti\n"
         "  d              elimina ciò che è sotto il cursore — una memoria, un\n"
         "                 prompt, o ciò che contiene una sessione o un progetto\n"
         "                 (le sessioni stesse restano). Chiede prima.\n"
         "  D              lo stesso, sessioni comprese. Chiede prima.\n"
         "                 Ciò che viene eliminato non torna, in nessun caso.\n"
         "\n"
         "Generale\n"
         "  R              aggiorna i dati del cruscotto\n"
         "  Ctrl-U         svuota il campo di ricerca\n"
         "  q              esce (fuori dal campo di ricerca)",
         // ro
         "Navigare\n"
         "  j / Jos        mută selecția sau derulează în jos\n"
         "  k / Sus        mută selecția sau derulează în sus\n"
         "  PgDn / PgUp    câte un ecran o dată\n"
         "  End / Home     sfârșitul listei, și începutul\n"
         "  Tab            panou: arată lista următoare —\n"
         "                 observații, sesiuni, prompturi\n"
         "  Enter          deschide selecția / cronologia\n"
         "  Esc            anulează sau mergi înapoi\n"
         "\n"
         "Restrângerea listelor\n"
         "  f              filtrează după proiect; spațiul bifează și\n"
         "                 debifează. Fără bife înseamnă toate proiectele.\n"
         "  /              caută. Rulează pe măsură ce scrii și găsește\n"
         "                 cuvântul tastat după începutul lui. Ambele\n"
         "                 restrângeri se aplică deodată, pe toate trei listele.\n"
         "  Esc            iese din filtre, apoi renunță la căutare,\n"
         "                 apoi părăsește pagina — în această ordine.\n"
         "\n"
         "Vederi\n"
         "  g / r          panou, pe observații\n"
         "  s              panou, pe sesiuni\n"
         "  t              cronologie din detaliu\n"
         "  S              configurarea agenților\n"
         "  c              replicare în cloud\n"
         "  ? / h          acest ajutor\n"
         "\n"
         "Acțiuni\n"
         "  y              copiază memoria selectată în clipboard\n"
         "  d              șterge ce e sub cursor — o memorie, un\n"
         "                 prompt, sau ce conține o sesiune ori un proiect\n"
         "                 (sesiunile rămân). Întreabă înainte.\n"
         "  D              la fel, inclusiv sesiunile. Întreabă înainte.\n"
         "                 Ce se șterge nu mai revine, în niciun caz.\n"
         "\n"
         "General\n"
         "  R              reîmprospătează datele panoului\n"
         "  Ctrl-U         golește câmpul de căutare\n"
         "  q              ieșire (în afara câmpului de căutare)",
         // ca
         "Navegació\n"
         "  j / Avall      mou la selecció o desplaça cap avall\n"
         "  k / Amunt      mou la selecció o desplaça cap amunt\n"
         "  PgDn / PgUp    una pantalla cada vegada\n"
         "  End / Home     el final de la llista, i el principi\n"
         "  Tab            tauler: mostra la llista següent —\n"
         "                 observacions, sessions, prompts\n"
         "  Enter          obre la selecció / la cronologia\n"
         "  Esc            cancel·la o torna enrere\n"
         "\n"
         "Acotar les llistes\n"
         "  f              filtra per projecte; l'espai marca i\n"
         "                 desmarca. Sense marques, hi entren tots els projectes.\n"
         "  /              cerca. Funciona mentre escrius i troba\n"
         "                 la paraula que escrius pel seu començament. Tots dos\n"
         "                 filtres s'apliquen alhora, a les tres llistes.\n"
         "  Esc            surt dels filtres, després treu la cerca\n"
         "                 i després surt de la pàgina — en aquest ordre.\n"
         "\n"
         "Vistes\n"
         "  g / r          tauler, a les observacions\n"
         "  s              tauler, a les sessions\n"
         "  t              cronologia des del detall\n"
         "  S              configuració dels agents\n"
         "  c              replicació al núvol\n"
         "  ? / h          aquesta ajuda\n"
         "\n"
         "Accions\n"
         "  y              copia la memòria seleccionada al porta-retalls\n"
         "  d              elimina el que hi ha sota el cursor — una memòria, un\n"
         "                 prompt, o el que conté una sessió o un projecte\n"
         "                 (les sessions mateixes es queden). Abans pregunta.\n"
         "  D              el mateix, sessions incloses. Abans pregunta.\n"
         "                 El que s'elimina no torna, en cap cas.\n"
         "\n"
         "General\n"
         "  R              actualitza les dades del tauler\n"
         "  Ctrl-U         esborra el camp de cerca\n"
         "  q              surt (fora del camp de cerca)",
         // gl
         "Navegación\n"
         "  j / Abaixo     move a selección ou despraza cara abaixo\n"
         "  k / Arriba     move a selección ou despraza cara arriba\n"
         "  PgDn / PgUp    unha pantalla cada vez\n"
         "  End / Home     o final da lista, e o principio\n"
         "  Tab            panel: mostra a lista seguinte —\n"
         "                 observacións, sesións, prompts\n"
         "  Enter          abre a selección / a cronoloxía\n"
         "  Esc            cancela ou volve atrás\n"
         "\n"
         "Acoutar as listas\n"
         "  f              filtra por proxecto; o espazo marca e\n"
         "                 desmarca. Sen marcas, entran todos os proxectos.\n"
         "  /              busca. Funciona mentres escribes e atopa\n"
         "                 a palabra que escribes polo seu comezo. Os dous\n"
         "                 filtros aplícanse á vez, ás tres listas.\n"
         "  Esc            sae dos filtros, logo quita a busca\n"
         "                 e logo sae da páxina — nesa orde.\n"
         "\n"
         "Vistas\n"
         "  g / r          panel, nas observacións\n"
         "  s              panel, nas sesións\n"
         "  t              cronoloxía desde o detalle\n"
         "  S              configuración dos axentes\n"
         "  c              replicación na nube\n"
         "  ? / h          esta axuda\n"
         "\n"
         "Accións\n"
         "  y              copia a memoria seleccionada no portapapeis\n"
         "  d              elimina o que está baixo o cursor — unha memoria, un\n"
         "                 prompt, ou o que garda unha sesión ou un proxecto\n"
         "                 (as propias sesións quedan). Pregunta antes.\n"
         "  D              o mesmo, sesións incluídas. Pregunta antes.\n"
         "                 O que se elimina non volve, en ningún caso.\n"
         "\n"
         "Xeral\n"
         "  R              actualiza os datos do panel\n"
         "  Ctrl-U         limpa o campo de busca\n"
         "  q              sae (fóra do campo de busca)",
         // eu
         "Nabigazioa\n"
         "  j / Behera     mugitu hautapena edo korritu behera\n"
         "  k / Gora       mugitu hautapena edo korritu gora\n"
         "  PgDn / PgUp    pantaila oso bat aldi bakoitzean\n"
         "  End / Home     zerrendaren amaiera, eta hasiera\n"
         "  Tab            panela: erakutsi hurrengo zerrenda —\n"
         "                 behaketak, saioak, promptak\n"
         "  Enter          ireki hautapena / kronologia\n"
         "  Esc            utzi edo itzuli atzera\n"
         "\n"
         "Zerrendak murriztea\n"
         "  f              iragazi proiektuaren arabera; zuriuneak markatu eta\n"
         "                 desmarkatzen du. Markarik ez bada, proiektu guztiak.\n"
         "  /              bilatu. Idatzi ahala abiatzen da, eta idazten\n"
         "                 ari zaren hitza bere hasieragatik aurkitzen du. Bi\n"
         "                 murrizketak batera aplikatzen dira, hiru zerrendetan.\n"
         "  Esc            irten iragazkietatik, gero utzi bilaketa,\n"
         "                 gero irten orritik — ordena horretan.\n"
         "\n"
         "Ikuspegiak\n"
         "  g / r          panela, behaketetan\n"
         "  s              panela, saioetan\n"
         "  t              kronologia xehetasunetik\n"
         "  S              agenteen konfigurazioa\n"
         "  c              hodeiko erreplikazioa\n"
         "  ? / h          laguntza hau\n"
         "\n"
         "Ekintzak\n"
         "  y              kopiatu hautatutako memoria arbelera\n"
         "  d              ezabatu kurtsorea dagoen lekukoa — memoria bat,\n"
         "                 prompt bat, edo saio edo proiektu batek duena\n"
         "                 (saioak berak geratzen dira). Lehenik galdetzen du.\n"
         "  D              berdina, saioak barne. Lehenik galdetzen du.\n"
         "                 Ezabatutakoa ez da inola ere itzultzen.\n"
         "\n"
         "Orokorra\n"
         "  R              freskatu panelaren datuak\n"
         "  Ctrl-U         garbitu bilaketa-eremua\n"
         "  q              irten (bilaketa-eremutik kanpo)",
         // nl
         "Navigatie\n"
         "  j / Omlaag     selectie verplaatsen of omlaag scrollen\n"
         "  k / Omhoog     selectie verplaatsen of omhoog scrollen\n"
         "  PgDn / PgUp    een scherm tegelijk\n"
         "  End / Home     het einde van de lijst, en het begin\n"
         "  Tab            dashboard: de volgende lijst tonen —\n"
         "                 observaties, sessies, prompts\n"
         "  Enter          selectie openen / tijdlijn\n"
         "  Esc            annuleren of teruggaan\n"
         "\n"
         "De lijsten inperken\n"
         "  f              filteren op project, waarbij spatie markeert en\n"
         "                 demarkeert. Geen markering betekent elk project.\n"
         "  /              zoeken. Het loopt terwijl je typt, en vindt\n"
         "                 het woord dat je typt aan zijn begin. Beide\n"
         "                 inperkingen gelden tegelijk, voor alle drie de lijsten.\n"
         "  Esc            verlaat de filters, laat dan de zoekopdracht los,\n"
         "                 en verlaat dan de pagina — in die volgorde.\n"
         "\n"
         "Weergaven\n"
         "  g / r          dashboard, bij de observaties\n"
         "  s              dashboard, bij de sessies\n"
         "  t              tijdlijn vanuit de details\n"
         "  S              agents instellen\n"
         "  c              cloudreplicatie\n"
         "  ? / h          deze hulp\n"
         "\n"
         "Acties\n"
         "  y              de geselecteerde herinnering naar het klembord kopiëren\n"
         "  d              verwijderen waar de cursor op staat — een herinnering, een\n"
         "                 prompt, of wat een sessie of project bevat\n"
         "                 (de sessies zelf blijven). Vraagt eerst.\n"
         "  D              hetzelfde, sessies inbegrepen. Vraagt eerst.\n"
         "                 Wat verwijderd is, komt in geen geval terug.\n"
         "\n"
         "Algemeen\n"
         "  R              dashboardgegevens vernieuwen\n"
         "  Ctrl-U         het zoekveld wissen\n"
         "  q              afsluiten (buiten het zoekveld)",
         // pl
         "Nawigacja\n"
         "  j / Dół        przesuń zaznaczenie lub przewiń w dół\n"
         "  k / Góra       przesuń zaznaczenie lub przewiń w górę\n"
         "  PgDn / PgUp    cały ekran naraz\n"
         "  End / Home     koniec listy, i początek\n"
         "  Tab            pulpit: pokaż następną listę —\n"
         "                 obserwacje, sesje, prompty\n"
         "  Enter          otwórz zaznaczenie / oś czasu\n"
         "  Esc            anuluj lub wróć\n"
         "\n"
         "Zawężanie list\n"
         "  f              filtruj według projektu; spacja zaznacza i\n"
         "                 odznacza. Brak zaznaczeń oznacza każdy projekt.\n"
         "  /              szukaj. Działa w trakcie pisania i dopasowuje\n"
         "                 wpisywane słowo po jego początku. Oba\n"
         "                 zawężenia działają naraz, na wszystkich trzech listach.\n"
         "  Esc            wychodzi z filtrów, potem porzuca wyszukiwanie,\n"
         "                 potem opuszcza stronę — w tej kolejności.\n"
         "\n"
         "Widoki\n"
         "  g / r          pulpit, na obserwacjach\n"
         "  s              pulpit, na sesjach\n"
         "  t              oś czasu ze szczegółów\n"
         "  S              konfiguracja agentów\n"
         "  c              replikacja w chmurze\n"
         "  ? / h          ta pomoc\n"
         "\n"
         "Działania\n"
         "  y              kopiuj zaznaczone wspomnienie do schowka\n"
         "  d              usuń to, na czym stoi kursor — wspomnienie,\n"
         "                 prompt albo to, co zawiera sesja lub projekt\n"
         "                 (same sesje zostają). Najpierw pyta.\n"
         "  D              to samo, razem z sesjami. Najpierw pyta.\n"
         "                 To, co usunięte, w żadnym razie nie wraca.\n"
         "\n"
         "Ogólne\n"
         "  R              odśwież dane pulpitu\n"
         "  Ctrl-U         wyczyść pole wyszukiwania\n"
         "  q              wyjdź (poza polem wyszukiwania)",
         // sv
         "Navigering\n"
         "  j / Ned        flytta markeringen eller rulla nedåt\n"
         "  k / Upp        flytta markeringen eller rulla uppåt\n"
         "  PgDn / PgUp    en skärmsida i taget\n"
         "  End / Home     slutet av listan, och början\n"
         "  Tab            översikt: visa nästa lista —\n"
         "                 observationer, sessioner, promptar\n"
         "  Enter          öppna markeringen / tidslinjen\n"
         "  Esc            avbryt eller gå tillbaka\n"
         "\n"
         "Begränsa listorna\n"
         "  f              filtrera på projekt, där mellanslag markerar och\n"
         "                 avmarkerar. Inga markeringar betyder alla projekt.\n"
         "  /              sök. Den körs medan du skriver och matchar\n"
         "                 ordet du skriver på dess början. Båda\n"
         "                 begränsningarna gäller samtidigt, för alla tre listorna.\n"
         "  Esc            lämna filtren, släpp sedan sökningen,\n"
         "                 lämna sedan sidan — i den ordningen.\n"
         "\n"
         "Vyer\n"
         "  g / r          översikt, på observationerna\n"
         "  s              översikt, på sessionerna\n"
         "  t              tidslinje från detaljen\n"
         "  S              konfiguration av agenter\n"
         "  c              molnreplikering\n"
         "  ? / h          den här hjälpen\n"
         "\n"
         "Åtgärder\n"
         "  y              kopiera det markerade minnet till urklipp\n"
         "  d              radera det markören står på — ett minne, en\n"
         "                 prompt, eller det en session eller ett projekt rymmer\n"
         "                 (själva sessionerna blir kvar). Frågar först.\n"
         "  D              samma sak, sessionerna också. Frågar först.\n"
         "                 Det som raderats kommer aldrig tillbaka.\n"
         "\n"
         "Allmänt\n"
         "  R              uppdatera översiktens data\n"
         "  Ctrl-U         rensa sökfältet\n"
         "  q              avsluta (utanför sökfältet)",
     }},
    {UiText::SessionKept,
     {
         "Session {id} kept; {memories} memory(s) and {prompts} prompt(s) deleted (D removes the session)",       // en
         "Sesión {id} conservada; {memories} memoria(s) y {prompts} prompt(s) eliminados (D elimina la sesión)",  // es
         "Sessão {id} mantida; {memories} memória(s) e {prompts} prompt(s) eliminados (D elimina a sessão)",      // pt
         "Session {id} conservée ; {memories} souvenir(s) et {prompts} prompt(s) supprimés (D supprime la session)",  // fr
         "Sitzung {id} bleibt; {memories} Erinnerung(en) und {prompts} Prompt(s) gelöscht (D löscht die Sitzung)",  // de
         "Sessione {id} mantenuta; {memories} memoria/e e {prompts} prompt eliminati (D elimina la sessione)",   // it
         "Sesiunea {id} rămâne; {memories} memorii și {prompts} prompturi șterse (D șterge sesiunea)",           // ro
         "Sessió {id} conservada; {memories} memòria/es i {prompts} prompt(s) eliminats (D elimina la sessió)",  // ca
         "Sesión {id} conservada; {memories} memoria(s) e {prompts} prompt(s) eliminados (D elimina a sesión)",  // gl
         "{id} saioa mantendu da; {memories} memoria eta {prompts} prompt ezabatuta (D-k saioa ezabatzen du)",   // eu
         "Sessie {id} blijft; {memories} herinnering(en) en {prompts} prompt(s) verwijderd (D verwijdert de sessie)",  // nl
         "Sesja {id} zostaje; usunięto wspomnienia ({memories}) i prompty ({prompts}) (D usuwa sesję)",           // pl
         "Session {id} finns kvar; {memories} minne(n) och {prompts} prompt(ar) raderade (D raderar sessionen)",  // sv
     }},
    {UiText::EmptySessionQuestion,
     {
         "Empty session {id}?",          // en
         "¿Vaciar la sesión {id}?",      // es
         "Esvaziar a sessão {id}?",      // pt
         "Vider la session {id} ?",      // fr
         "Sitzung {id} leeren?",         // de
         "Svuotare la sessione {id}?",   // it
         "Golești sesiunea {id}?",       // ro
         "Vols buidar la sessió {id}?",  // ca
         "Baleirar a sesión {id}?",      // gl
         "{id} saioa hustu?",            // eu
         "Sessie {id} leegmaken?",       // nl
         "Opróżnić sesję {id}?",         // pl
         "Tömma session {id}?",          // sv
     }},
};

// kRows takes its length from its initializers, so the compiler alone would accept a forgotten or
// an extra message. Comparing the length with kUiTextCount turns that into a build error instead
// of a lookup that has no row to read.
static_assert(std::size(kRows) == kUiTextCount, "one row for every UiText");
// The right number of rows does not prove the right order. If the AdoptFound and AdoptCounts rows
// changed places, the count above would still match, yet asking for one message would give the
// other's text. The UiText written at the head of each row exists to be compared with the row's
// position here, so a new message has to be inserted at the same place in the enum and in the
// table.
static_assert(util::rows_stand_at_their_names(kRows), "each row stands where its name reads from");

// What is read: the table above packed, with no address in it for the loader to patch.
constexpr auto kPacked = util::pack_texts<util::packed_bytes(kRows)>(kRows);

}  // namespace

// Picks one message in one language from the packed table; kRows itself is not read here. The text
// comes back as it stands in the table, with placeholders such as {count} or {name} still in it,
// since this function takes no values to put in their place. Leading blanks, padding and line
// breaks are part of the result too, so trimming it would undo the indentation of the notes and
// the alignment of the labels.
std::string_view ui_text(Language language, UiText text) {
  // The message selects the row and the language's numeric value selects the column, so the order
  // of the Language enum and the order of the strings in every row have to change together. The
  // value is cast without a range check here, so the caller must pass a real Language, not a
  // number converted from outside. Note that the arguments go in the opposite order to this
  // function's own parameters: text first, then language.
  return kPacked.named(text, static_cast<std::size_t>(language));
}

}  // namespace velto::settings
